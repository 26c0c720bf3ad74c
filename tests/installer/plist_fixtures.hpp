// Info.plist files in the three forms, written for tests.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qsp::test {

enum class PlistForm { Binary, Xml, OpenStep };

// A root dictionary; string values, or integers where a non-string is wanted.
using PlistMembers = std::map<std::string, std::variant<std::string, long>>;

inline std::string make_plist(const PlistMembers& members, PlistForm form) {
    if (form == PlistForm::OpenStep) {
        std::string out = "// written by the test\n{\n";
        for (const auto& [k, v] : members) {
            out += "    \"" + k + "\" = ";
            if (auto s = std::get_if<std::string>(&v)) {
                out += "\"";
                for (char c : *s) {
                    if (c == '"' || c == '\\') out += '\\';
                    out += c;
                }
                out += "\"";
            } else {
                out += "<*I" + std::to_string(std::get<long>(v)) + ">";
            }
            out += ";\n";
        }
        return out + "}\n";
    }
    plist_t dict = plist_new_dict();
    for (const auto& [k, v] : members) {
        if (auto s = std::get_if<std::string>(&v))
            plist_dict_set_item(dict, k.c_str(), plist_new_string(s->c_str()));
        else
            plist_dict_set_item(dict, k.c_str(), plist_new_uint(static_cast<uint64_t>(std::get<long>(v))));
    }
    char* data = nullptr;
    uint32_t len = 0;
    if (form == PlistForm::Binary)
        plist_to_bin(dict, &data, &len);
    else
        plist_to_xml(dict, &data, &len);
    std::string out(data, len);
    std::free(data);
    plist_free(dict);
    return out;
}

// A text of a hand-made binary property list, stored as given: a byte
// string as an ASCII string object, a char16_t string as a UTF-16 one.
using RawPlistText = std::variant<std::string, std::u16string>;

// The marker of a binary-list object of `type` with `count` elements; a
// count of 15 or more follows the marker as an integer object.
inline std::string binary_marker(unsigned type, std::uint64_t count) {
    std::string out;
    if (count < 15) {
        out.push_back(static_cast<char>((type << 4) | count));
        return out;
    }
    out.push_back(static_cast<char>((type << 4) | 0xF));
    unsigned log2_width = 0;
    while (log2_width < 3 && (count >> (8u << log2_width)) != 0) ++log2_width;
    out.push_back(static_cast<char>(0x10 | log2_width));
    for (int i = (1 << log2_width) - 1; i >= 0; --i) out.push_back(static_cast<char>((count >> (8 * i)) & 0xFF));
    return out;
}

// A string object of a binary list holding this text.
inline std::string binary_text(const RawPlistText& text) {
    if (const auto* bytes = std::get_if<std::string>(&text)) return binary_marker(0x5, bytes->size()) + *bytes;
    const auto& units = std::get<std::u16string>(text);
    std::string out = binary_marker(0x6, units.size());
    for (char16_t u : units) {
        out.push_back(static_cast<char>(u >> 8));
        out.push_back(static_cast<char>(u & 0xFF));
    }
    return out;
}

// A binary property list ("bplist00") of these objects (each with its
// marker bytes), numbered from 1, under a root dictionary (object 0) whose
// members pair a key object with a value object by number, in this order;
// offsets and references are as wide as they need to be.
inline std::string binary_plist_of(const std::vector<std::string>& objects,
                                   const std::vector<std::pair<std::uint64_t, std::uint64_t>>& members) {
    const auto width = [](std::uint64_t largest) {
        unsigned w = 1;
        while (w < 8 && (largest >> (8 * w)) != 0) ++w;
        return w;
    };
    const unsigned ref_size = width(objects.size());
    const auto put = [](std::string& out, std::uint64_t v, unsigned w) {
        for (int i = static_cast<int>(w) - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets{out.size()};
    out += binary_marker(0xD, members.size());
    for (const auto& m : members) put(out, m.first, ref_size);
    for (const auto& m : members) put(out, m.second, ref_size);
    for (const std::string& o : objects) {
        offsets.push_back(out.size());
        out += o;
    }
    const std::uint64_t table = out.size();
    const unsigned offset_size = width(table);
    for (std::uint64_t off : offsets) put(out, off, offset_size);
    out.append(6, '\0');
    out.push_back(static_cast<char>(offset_size));
    out.push_back(static_cast<char>(ref_size));
    put(out, offsets.size(), 8);
    put(out, 0, 8);
    put(out, table, 8);
    return out;
}

// A binary property list whose root dictionary holds exactly these
// members, written byte by byte, so that a test can state texts that no
// honest writer produces (a NUL inside, bytes that are not UTF-8).
inline std::string binary_plist(const std::vector<std::pair<RawPlistText, RawPlistText>>& members) {
    std::vector<std::string> objects;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    const std::uint64_t n = members.size();
    for (const auto& m : members) objects.push_back(binary_text(m.first));
    for (const auto& m : members) objects.push_back(binary_text(m.second));
    for (std::uint64_t i = 0; i < n; ++i) pairs.emplace_back(1 + i, 1 + n + i);
    return binary_plist_of(objects, pairs);
}

// An XML list whose root dictionary holds CFBundleIdentifier and "Deep": a
// string nested `depth` deep (the root is at depth 0, "Deep" at 1) inside
// containers that each begin with `open` and end with `close`; `prolog`
// stands between the XML declaration and the <plist> element.
inline std::string deep_xml_plist(int depth, const std::string& open = "<array>", const std::string& close = "</array>",
                                  const std::string& prolog = "") {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + prolog +
                      "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.example.deep</string>"
                      "<key>Deep</key>";
    for (int i = 1; i < depth; ++i) out += open;
    out += "<string>x</string>";
    for (int i = 1; i < depth; ++i) out += close;
    return out + "</dict></plist>\n";
}

}  // namespace qsp::test
