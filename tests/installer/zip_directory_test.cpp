#include "installer/zip_directory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "installer/unpack.hpp"
#include "installer/unpack_fixtures.hpp"
#include "platform/paths.hpp"
#include "support/errors.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using test::chain_of;
using test::RawZipEntry;
using test::tree_of;

std::uint32_t le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
void put16(std::string& b, std::size_t at, std::size_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& b, std::size_t at, std::size_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

// The zip of raw_zip with its central directory's records rearranged by
// `change` (the end record follows them).
std::string with_records(const std::string& zip, const std::function<void(std::vector<std::string>&)>& change) {
    const std::size_t end = zip.size() - 22;
    const std::size_t start = le32(zip, end + 16);
    std::vector<std::string> records;
    for (std::size_t at = start; at < end;) {
        const std::size_t length = 46 + le16(zip, at + 28) + le16(zip, at + 30) + le16(zip, at + 32);
        records.push_back(zip.substr(at, length));
        at += length;
    }
    change(records);
    std::string out = zip.substr(0, start);
    for (const std::string& r : records) out += r;
    std::string record = zip.substr(end);
    put16(record, 8, records.size());
    put16(record, 10, records.size());
    put32(record, 12, out.size() - start);
    return out + record;
}

// An Info-ZIP Unicode path extra field (0x7075) with the check value of the
// name it was written for.
std::string unicode_path_field(const std::string& path, std::uint32_t check) {
    std::string field(9, '\0');
    put16(field, 0, 0x7075);
    put16(field, 2, 5 + path.size());
    field[4] = 1;  // version
    put32(field, 5, check);
    return field + path;
}

class ZipDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        root = test::make_temp_dir("zipdir");
        archive = root / "package.archive";
        dest = root / "extract";
    }
    fs::path root, archive, dest;
};

// Entries are taken in central-directory order, whatever the order of their
// data: of two entries of one name, the later record's data is written last.
TEST_F(ZipDirectory, EntriesComeInCentralDirectoryOrder) {
    const std::string zip = test::raw_zip({{"a.txt", "first"}, {"a.txt", "second"}, {"b.txt", "b"}});
    test::write_file(archive, with_records(zip, [](auto& r) { std::swap(r[0], r[1]); }));
    extract_zip(archive, dest);
    EXPECT_EQ(test::read_file(dest / "a.txt"), "first");
    EXPECT_EQ(test::read_file(dest / "b.txt"), "b");
}

// Each byte of the package is unpacked at most once: records that share an
// entry's data (the trick of zip bombs that fit petabytes into megabytes)
// refuse the whole package before anything is written.
TEST_F(ZipDirectory, EntriesThatShareBytesAreRefused) {
    // a.txt's data holds a whole entry of its own (local header and data)
    // after two bytes.
    const std::string inner_zip = test::raw_zip({{"i.txt", "inner"}});
    const std::string inner_entry = inner_zip.substr(0, le32(inner_zip, inner_zip.size() - 22 + 16));
    const std::string zip = test::raw_zip({{"a.txt", "xx" + inner_entry}, {"b.txt", "b"}});
    const std::string inner_record = inner_zip.substr(inner_entry.size(), inner_zip.size() - 22 - inner_entry.size());
    const std::pair<const char*, std::function<void(std::vector<std::string>&)>> cases[] = {
        {"one entry twice", [](auto& r) { r.push_back(r[0]); }},
        {"an entry inside another",
         [&](auto& r) {
             std::string inner = inner_record;
             put32(inner, 42, 30 + 5 + 2);  // after a.txt's header, name and two bytes
             r.push_back(inner);
         }},
        {"an entry's data over the directory", [](auto& r) { put32(r[1], 20, 40); }},
    };
    for (const auto& [label, change] : cases) {
        SCOPED_TRACE(label);
        test::write_file(archive, with_records(zip, change));
        const auto chain = chain_of([&] { extract_zip(archive, dest); });
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0], "The downloaded package is not a valid zip archive");
        EXPECT_EQ(chain[1], "Entries of the zip archive overlap");
        EXPECT_FALSE(fs::exists(dest));
    }
}

// Data before the archive (a self-extracting stub) moves every offset by
// the same amount.
TEST_F(ZipDirectory, DataBeforeTheArchiveIsAllowedFor) {
    test::write_file(archive, std::string(300, 'S') + test::raw_zip({{"P/", ""}, {"P/a.txt", "a"}, {"P/b.txt", "b"}}));
    extract_zip(archive, dest);
    EXPECT_EQ(tree_of(dest), (std::set<std::string>{"P/", "P/a.txt", "P/b.txt"}));
    EXPECT_EQ(test::read_file(dest / "P" / "b.txt"), "b");
}

// An Info-ZIP Unicode path names the entry when it was written for the
// stored name (its check value is that name's CRC-32); an out-of-date one
// is passed over.
TEST_F(ZipDirectory, UnicodePathsThatMatchTheStoredName) {
    const std::string stored = "Zo\x89.txt";  // code page 437
    const std::string kontrast = "\xD0\x9A\xD0\xBE\xD0\xBD\xD1\x82\xD1\x80\xD0\xB0\xD1\x81\xD1\x82.txt";
    test::write_file(archive,
                     test::raw_zip({
                         {stored, "current", false, unicode_path_field(kontrast, crc32_of(stored))},
                         {"x" + stored, "stale", false, unicode_path_field("\xE6\xBC\xA2.txt", crc32_of("renamed"))},
                     }));
    extract_zip(archive, dest);
    EXPECT_EQ(tree_of(dest), (std::set<std::string>{kontrast, "xZo\xC3\xAB.txt"}));
    EXPECT_EQ(test::read_file(dest / path_from_utf8(kontrast)), "current");
}

TEST_F(ZipDirectory, DamagedDirectoriesAreNoZip) {
    const std::string zip = test::raw_zip({{"a.txt", "a"}, {"b.txt", "b"}});
    const std::size_t end = zip.size() - 22;
    const std::pair<const char*, std::function<std::string()>> cases[] = {
        {"more records than the directory holds",
         [&] {
             std::string z = zip;
             put16(z, end + 8, 3);
             put16(z, end + 10, 3);
             return z;
         }},
        {"a record without its signature",
         [&] {
             std::string z = zip;
             z[le32(zip, end + 16)] = 'X';
             return z;
         }},
        {"a local header without its signature",
         [&] {
             std::string z = zip;
             z[0] = 'X';
             return z;
         }},
        {"data beyond the end", [&] { return with_records(zip, [](auto& r) { put32(r[1], 20, 5000); }); }},
        {"no end record", [&] { return zip.substr(0, end); }},
    };
    for (const auto& [label, make] : cases) {
        SCOPED_TRACE(label);
        test::write_file(archive, make());
        const auto chain = chain_of([&] { extract_zip(archive, dest); });
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0], "The downloaded package is not a valid zip archive");
        EXPECT_FALSE(fs::exists(dest));
    }
}

}  // namespace
}  // namespace qsp
