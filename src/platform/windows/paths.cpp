// Windows paths: UTF-16 text, shown as UTF-8, joined by the Windows rules.
#include "platform/paths.hpp"

#include <string>

namespace qsp {

std::filesystem::path path_from_utf8(std::string_view text) {
    // Text that is not UTF-8 (outside input may be anything) has no UTF-16
    // form: its ill-formed sequences become U+FFFD, as path_display shows
    // them, instead of failing the conversion.
    const std::string valid = utf8_lossy(text);
    std::u8string u8(reinterpret_cast<const char8_t*>(valid.data()), valid.size());
    return std::filesystem::path(u8);
}

std::string path_display(const std::filesystem::path& path) {
    const std::wstring& w = path.native();
    return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

PathRules native_path_rules() { return PathRules::Windows; }

}  // namespace qsp
