// Info.plist files in the three forms, written for tests.
#pragma once

#include <plist/plist.h>

#include <cstdlib>
#include <map>
#include <string>
#include <variant>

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

}  // namespace qsp::test
