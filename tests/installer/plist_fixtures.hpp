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

// A binary property list ("bplist00") whose root dictionary holds exactly
// these members, written byte by byte, so that a test can state texts that
// no honest writer produces (a NUL inside, bytes that are not UTF-8).
inline std::string binary_plist(const std::vector<std::pair<RawPlistText, RawPlistText>>& members) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    const auto marker = [&](unsigned type, std::uint64_t count) {
        if (count < 15) {
            out.push_back(static_cast<char>((type << 4) | count));
        } else {
            out.push_back(static_cast<char>((type << 4) | 0xF));
            out.push_back(static_cast<char>(0x11));  // a two-byte integer follows
            out.push_back(static_cast<char>(count >> 8));
            out.push_back(static_cast<char>(count & 0xFF));
        }
    };
    const std::size_t n = members.size();
    offsets.push_back(out.size());
    marker(0xD, n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(1 + i));
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(1 + n + i));
    const auto text = [&](const RawPlistText& t) {
        offsets.push_back(out.size());
        if (const auto* bytes = std::get_if<std::string>(&t)) {
            marker(0x5, bytes->size());
            out += *bytes;
        } else {
            const auto& units = std::get<std::u16string>(t);
            marker(0x6, units.size());
            for (char16_t u : units) {
                out.push_back(static_cast<char>(u >> 8));
                out.push_back(static_cast<char>(u & 0xFF));
            }
        }
    };
    for (const auto& m : members) text(m.first);
    for (const auto& m : members) text(m.second);
    const std::uint64_t table = out.size();
    for (std::uint64_t off : offsets) {
        out.push_back(static_cast<char>(off >> 8));
        out.push_back(static_cast<char>(off & 0xFF));
    }
    const auto be64 = [&](std::uint64_t v) {
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    out.append(6, '\0');
    out.push_back(2);  // offset size
    out.push_back(1);  // reference size
    be64(offsets.size());
    be64(0);
    be64(table);
    return out;
}

}  // namespace qsp::test
