// The tar.gz unpacker. An input that is not gzip data is compressed first,
// so that the fuzzer works on the tar reader and the writer behind it
// rather than on the gzip header. For each input: no crash, no undefined
// behaviour, no leak; errors carry UTF-8 messages; nothing is written
// outside the destination, and no link or special file is created.
#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "installer/unpack.hpp"
#include "unpack_fuzz_support.hpp"

namespace {

std::string gzip(std::string_view bytes) {
    std::vector<char> out(bytes.size() + bytes.size() / 2 + 1024);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_raw(a);
    archive_write_add_filter_gzip(a);
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
        qsp::fuzz::fail("gzip writer", archive_error_string(a));
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "data");
    archive_entry_set_filetype(e, 0100000);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(a, e);
    if (!bytes.empty()) archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    return std::string(out.data(), used);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const qsp::fuzz::UnpackSite site;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool is_gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
    site.write_archive(is_gzip ? std::string(input) : gzip(input));
    qsp::fuzz::unpack_once(site, [](const auto& archive, const auto& dest) { qsp::extract_tar_gz(archive, dest); });
    return 0;
}
