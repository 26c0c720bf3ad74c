// The Info.plist reader in all three forms. For each input: no crash, no
// abort inside the property-list library, no undefined behaviour, no leak;
// a rejection is an Error whose message is UTF-8; an accepted list gives
// keys and texts that are UTF-8 without a NUL, the same on a second read.
// And every XML text that the reader hands to the XML library (it was not
// refused as too large, holding a NUL or nested too deeply) goes to the
// library once more: no value of the tree it builds may lie deeper than the
// reader allows. This runs on a thread with a 64 KiB stack, which the
// library's recursive free of a far deeper tree overflows, so a text that
// the library nests deeply before it fails is found too.
// Inputs run up to the size limit (tests/fuzz/plist.flags); generated seeds
// (tests/fuzz/plist_seeds.py) reach it with deep and shared lists.
#include <plist/plist.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "fuzz_support.hpp"
#include "installer/plist.hpp"
#include "platform/stack_thread.hpp"
#include "platform/unicode.hpp"

namespace {

using namespace qsp;

using fuzz::fail;

bool clean_text(const std::string& s) { return utf8_is_valid(s) && s.find('\0') == std::string::npos; }

bool same_members(const PlistRoot& a, const PlistRoot& b) {
    return a.is_dict == b.is_dict && std::equal(a.members.begin(), a.members.end(), b.members.begin(), b.members.end(),
                                                [](const auto& x, const auto& y) {
                                                    return x.first == y.first &&
                                                           (x.second == nullptr) == (y.second == nullptr) &&
                                                           (x.second == nullptr || *x.second == *y.second);
                                                });
}

// Whether the reader takes the bytes for XML: after an optional byte-order
// mark and blanks, "<?", "<!" or "<plist".
bool looks_like_xml(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    const std::size_t start = bytes.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return false;
    const std::string_view rest = bytes.substr(start);
    return rest.starts_with("<?") || rest.starts_with("<!") || rest.starts_with("<plist");
}

// Gives `text` to the XML library and walks the tree it builds, if any,
// without recursion: a value deeper than the reader allows stops the run
// before the library frees the tree.
void check_library_tree(std::string_view text) {
    plist_t root = nullptr;
    plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &root);
    if (root == nullptr) return;
    std::vector<std::pair<plist_t, int>> todo{{root, 0}};
    while (!todo.empty()) {
        const auto [node, depth] = todo.back();
        todo.pop_back();
        if (depth > MAX_PLIST_DEPTH) fail("the XML library nests a value deeper than the reader allows", text, "");
        if (plist_get_node_type(node) == PLIST_ARRAY) {
            plist_array_iter it = nullptr;
            plist_array_new_iter(node, &it);
            for (;;) {
                plist_t item = nullptr;
                plist_array_next_item(node, it, &item);
                if (item == nullptr) break;
                todo.emplace_back(item, depth + 1);
            }
            std::free(it);
        } else if (plist_get_node_type(node) == PLIST_DICT) {
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                if (key == nullptr) break;
                std::free(key);
                if (value != nullptr) todo.emplace_back(value, depth + 1);
            }
            std::free(it);
        }
    }
    plist_free(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string refusal;
    try {
        const PlistRoot root = parse_plist(bytes);
        if (!root.is_dict && !root.members.empty()) fail("members of a root that is not a dictionary", "");
        for (const auto& [key, value] : root.members) {
            if (!clean_text(key)) fail("a key is not clean text", key);
            if (value && !clean_text(*value)) fail("a text is not clean", *value);
        }
        if (!same_members(parse_plist(bytes), root)) fail("a second read differs", "");
    } catch (const Error& e) {
        refusal = e.full();
        if (!utf8_is_valid(refusal)) fail("an error message is not UTF-8", refusal);
    }

    if (!looks_like_xml(bytes) || bytes.size() > MAX_PLIST_BYTES || refusal.ends_with("nested too deeply") ||
        bytes.find('\0') != std::string_view::npos)
        return 0;
    std::string_view text = bytes;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (run_on_thread_with_stack(64 * 1024, [text] { check_library_tree(text); }))
        fail("the XML library's check failed", text, "");
    return 0;
}
