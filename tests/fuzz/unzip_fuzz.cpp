// The zip unpacker on arbitrary files. For each input: no crash, no
// undefined behaviour, no leak; errors carry UTF-8 messages; nothing is
// written outside the destination, and no link or special file is created.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "installer/unpack.hpp"
#include "unpack_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const qsp::fuzz::UnpackSite site;
    site.write_archive(std::string_view(reinterpret_cast<const char*>(data), size));
    qsp::fuzz::unpack_once(site, [](const auto& archive, const auto& dest) { qsp::extract_zip(archive, dest); });
    return 0;
}
