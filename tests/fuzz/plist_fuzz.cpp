// The Info.plist reader in all three forms. For each input: no crash, no
// abort inside the property-list library, no undefined behaviour, no leak;
// a rejection is an Error whose message is UTF-8; an accepted list gives
// keys and texts that are UTF-8 without a NUL, the same on a second read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "installer/plist.hpp"
#include "base/error.hpp"
#include "fuzz_support.hpp"
#include "platform/unicode.hpp"

namespace {

using namespace qsp;

using fuzz::fail;

bool clean_text(const std::string& s) { return utf8_is_valid(s) && s.find('\0') == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    PlistRoot root;
    try {
        root = parse_plist(bytes);
    } catch (const Error& e) {
        if (!utf8_is_valid(e.full())) fail("an error message is not UTF-8", e.full());
        return 0;
    }
    if (!root.is_dict && !root.members.empty()) fail("members of a root that is not a dictionary", "");
    for (const auto& [key, value] : root.members) {
        if (!clean_text(key)) fail("a key is not clean text", key);
        if (value && !clean_text(*value)) fail("a text is not clean", *value);
    }
    const PlistRoot again = parse_plist(bytes);
    if (again.is_dict != root.is_dict || again.members != root.members) fail("a second read differs", "");
    return 0;
}
