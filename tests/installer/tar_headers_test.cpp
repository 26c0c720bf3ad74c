/*
 * Tests read_tar_entry_text, which walks a run of tar headers and returns the entry's name and
 * link target, each with a flag for whether it is taken as UTF-8. The helpers build input blocks:
 * padded rounds data to 512-byte blocks, extension wraps a body in a typed header, record makes a
 * self-measuring pax record, and with_prefix fills the ustar prefix field or swaps the magic.
 * describe turns the result into one string, so each case compares a single value.
 */
#include "installer/tar_headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/unpack_fixtures.hpp"

namespace qsp {
namespace {

using test::ustar_header;

// Pads to the next 512-byte boundary: 10 bytes get 502 zeros, and 512 bytes get (512 − 0) % 512 =
// 0.
std::string padded(std::string data) {
    data.append((512 - data.size() % 512) % 512, '\0');
    return data;
}

// An extension header of `type` with its body.
std::string extension(char type, const std::string& body) {
    // The body is padded so that the header after it starts on a block boundary.
    return ustar_header("././@LongLink", body.size(), type) + padded(body);
}

// One pax record "<length> <key>=<value>\n".
std::string record(const std::string& key, const std::string& value) {
    // The length prefix counts its own digits, so it is raised until digits plus body match. For
    // path=one the body " path=one\n" is 10 bytes; 11 gives 2 + 10 = 12, which does not match, and
    // 12 gives 2 + 10 = 12, so the record is "12 path=one\n".
    const std::string body = " " + key + "=" + value + "\n";
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

std::string pax(const std::string& records) { return extension('x', records); }

// The header with `prefix` in its prefix field and, when given, another
// magic (its own is POSIX ustar's).
std::string with_prefix(std::string header, const std::string& prefix, const std::string& magic = {}) {
    // Offset 345 is the ustar prefix field and 257 the 8-byte magic and version; replacing in
    // place keeps the header 512 bytes long.
    header.replace(345, prefix.size(), prefix);
    if (!magic.empty()) header.replace(257, 8, magic);
    return header;
}

std::string describe(const std::optional<TarEntryText>& t) {
    if (!t) return "<none>";
    return t->name + (t->name_is_utf8 ? " (utf8)" : "") + " -> " + t->link + (t->link_is_utf8 ? " (utf8)" : "");
}

// How the entry's headers give its name and link target: the first
// extension header that gives one decides it, else the entry's own header.
TEST(TarEntryText, NamesAndTargetsAsTheHeadersGiveThem) {
    const std::string file = ustar_header("plain/name.txt", 0, '0');
    const std::string hard = ustar_header("hard", 0, '1', "plain/target");
    // With this GNU magic the prefix field is not read, as the "GNU header: no prefix" case
    // expects.
    const std::string gnu_magic("ustar  \0", 8);
    struct Case {
        const char* label;
        std::string headers;
        std::string want;
    };
    // Pax values count as UTF-8 unless hdrcharset is BINARY, and L and K bodies never do.
    // GNU.sparse.name beats path whatever their order. A record whose length does not match makes
    // its header give nothing. A header whose body runs past the input yields no entry.
    const Case cases[] = {
        {"ustar name", file, "plain/name.txt -> "},
        {"ustar prefix", with_prefix(ustar_header("f", 0, '0'), "a/b"), "a/b/f -> "},
        {"ustar prefix ending in /", with_prefix(ustar_header("f", 0, '0'), "a/b/"), "a/b/f -> "},
        {"GNU header: no prefix", with_prefix(ustar_header("f", 0, '0'), "junk", gnu_magic), "f -> "},
        {"link field", hard, "hard -> plain/target"},
        {"pax path", pax(record("path", "Zoe\xCC\x88.txt")) + file, "Zoe\xCC\x88.txt (utf8) -> "},
        {"pax path, the last one", pax(record("path", "one") + record("path", "two")) + file, "two (utf8) -> "},
        {"pax sparse name before path", pax(record("GNU.sparse.name", "real") + record("path", "stand-in")) + file,
         "real (utf8) -> "},
        {"pax hdrcharset BINARY", pax(record("hdrcharset", "BINARY") + record("path", "Zo\x89")) + file, "Zo\x89 -> "},
        {"pax linkpath", pax(record("linkpath", "\xE6\xBC\xA2")) + hard, "hard -> \xE6\xBC\xA2 (utf8)"},
        {"pax value ends at a NUL", pax(record("path", std::string("a\0b", 3))) + file, "a (utf8) -> "},
        {"pax empty path: the header's", pax(record("path", "")) + file, "plain/name.txt -> "},
        {"pax malformed: nothing taken", pax("99 path=x\n") + file, "plain/name.txt -> "},
        {"pax key without =", pax(record("path", "x") + "6 abc\n") + file, "plain/name.txt -> "},
        {"long name", extension('L', std::string("long/name") + '\0') + file, "long/name -> "},
        {"long link", extension('K', "long/target") + hard, "hard -> long/target"},
        {"pax before long name", pax(record("path", "pax")) + extension('L', "long") + file, "pax (utf8) -> "},
        {"long name before pax", extension('L', "long") + pax(record("path", "pax")) + file, "long -> "},
        {"global header passed over", extension('g', record("path", "global")) + file, "plain/name.txt -> "},
        {"volume header passed over", ustar_header("volume", 0, 'V') + file, "plain/name.txt -> "},
        {"no entry header", pax(record("path", "x")), "<none>"},
        {"body beyond the headers", ustar_header("x", 4096, 'x'), "<none>"},
        {"nothing", "", "<none>"},
    };
    // The label in the message names the failing case.
    for (const Case& c : cases) EXPECT_EQ(describe(read_tar_entry_text(c.headers)), c.want) << c.label;
}

}  // namespace
}  // namespace qsp
