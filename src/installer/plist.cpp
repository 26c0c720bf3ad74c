#include "installer/plist.hpp"

#include <plist/plist.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "lib/error.hpp"
#include "platform/unicode.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qsp {
namespace fs = std::filesystem;

std::optional<std::string> PlistRoot::string_value(const std::string& key) const {
    auto it = members.find(key);
    if (it == members.end()) return std::nullopt;
    return it->second;
}

namespace {

// ---- libplist (binary and XML) --------------------------------------------

struct PlistDeleter {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};

PlistRoot from_libplist(plist_t root) {
    PlistRoot out;
    if (plist_get_node_type(root) != PLIST_DICT) return out;
    out.is_dict = true;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    if (it == nullptr) return out;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root, it, &key, &value);
        if (key == nullptr) break;
        std::optional<std::string> text;
        if (value != nullptr && plist_get_node_type(value) == PLIST_STRING) {
            char* s = nullptr;
            plist_get_string_val(value, &s);
            text = s != nullptr ? std::string(s) : std::string();
            std::free(s);
        }
        out.members.insert_or_assign(std::string(key), std::move(text));
        std::free(key);
    }
    std::free(it);
    return out;
}

// ---- the old text form -----------------------------------------------------

class OpenStepParser {
public:
    explicit OpenStepParser(std::string_view text) : s_(text) {}

    PlistRoot parse_root() {
        skip_space();
        if (at_end()) fail("the property list is empty");
        PlistRoot root;
        std::size_t start = pos_;
        if (peek() == '{') {
            root.is_dict = true;
            ++pos_;
            parse_members(root, '}');
        } else {
            Value v = parse_value(0);
            skip_space();
            if (!at_end() && peek() == '=' && v.text) {
                // A dictionary without braces ("strings" file form).
                pos_ = start;
                root.is_dict = true;
                parse_members(root, '\0');
            }
        }
        skip_space();
        if (!at_end()) fail("unexpected text after the root value");
        return root;
    }

private:
    struct Value {
        std::optional<std::string> text;  // set for strings only
    };
    static constexpr int kMaxDepth = 256;

    [[noreturn]] void fail(const std::string& what) const {
        throw Error("Invalid text property list at offset " + std::to_string(pos_) + ": " + what);
    }
    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }

    void skip_space() {
        while (!at_end()) {
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (c == 0xEF && s_.substr(pos_, 3) == "\xEF\xBB\xBF") {
                pos_ += 3;
            } else if (s_.substr(pos_, 2) == "//") {
                while (!at_end() && peek() != '\n') ++pos_;
            } else if (s_.substr(pos_, 2) == "/*") {
                std::size_t end = s_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) fail("unterminated comment");
                pos_ = end + 2;
            } else {
                break;
            }
        }
    }

    // Members up to `close` ('\0': up to the end of the text).
    void parse_members(PlistRoot& root, char close) {
        for (;;) {
            skip_space();
            if (at_end()) {
                if (close == '\0') return;
                fail("unterminated dictionary");
            }
            if (close != '\0' && peek() == close) {
                ++pos_;
                return;
            }
            std::string key = parse_string_token();
            skip_space();
            if (at_end() || peek() != '=') fail("expected \"=\" after a key");
            ++pos_;
            Value v = parse_value(1);
            root.members.insert_or_assign(std::move(key), std::move(v.text));
            end_of_member(close);
        }
    }

    void end_of_member(char close) {
        skip_space();
        if (!at_end() && peek() == ';') {
            ++pos_;
            return;
        }
        // Lenient: the last member may go without its semicolon.
        if (close != '\0' && !at_end() && peek() == close) return;
        if (close == '\0' && at_end()) return;
        fail("expected \";\" after a value");
    }

    Value parse_value(int depth) {
        if (depth > kMaxDepth) fail("values are nested too deeply");
        skip_space();
        if (at_end()) fail("a value is missing");
        char c = peek();
        if (c == '{') {
            ++pos_;
            skip_nested_dict(depth);
            return {};
        }
        if (c == '(') {
            ++pos_;
            skip_array(depth);
            return {};
        }
        if (c == '<') {
            skip_data();
            return {};
        }
        return Value{parse_string_token()};
    }

    void skip_nested_dict(int depth) {
        for (;;) {
            skip_space();
            if (at_end()) fail("unterminated dictionary");
            if (peek() == '}') {
                ++pos_;
                return;
            }
            parse_string_token();
            skip_space();
            if (at_end() || peek() != '=') fail("expected \"=\" after a key");
            ++pos_;
            parse_value(depth + 1);
            end_of_member('}');
        }
    }

    void skip_array(int depth) {
        skip_space();
        if (!at_end() && peek() == ')') {
            ++pos_;
            return;
        }
        for (;;) {
            parse_value(depth + 1);
            skip_space();
            if (at_end()) fail("unterminated array");
            if (peek() == ',') {
                ++pos_;
                skip_space();
                if (!at_end() && peek() == ')') {
                    ++pos_;
                    return;
                }
                continue;
            }
            if (peek() == ')') {
                ++pos_;
                return;
            }
            fail("expected \",\" or \")\" in an array");
        }
    }

    // <hex digits and blanks>, or a typed value such as <*I5>.
    void skip_data() {
        ++pos_;
        if (!at_end() && peek() == '*') {
            std::size_t end = s_.find('>', pos_);
            if (end == std::string_view::npos) fail("unterminated typed value");
            pos_ = end + 1;
            return;
        }
        while (!at_end() && peek() != '>') {
            char c = peek();
            bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex && c != ' ' && c != '\t' && c != '\n' && c != '\r') fail("invalid data value");
            ++pos_;
        }
        if (at_end()) fail("unterminated data value");
        ++pos_;
    }

    static bool bare_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
    }

    // \U escapes carry at most four hex digits; a surrogate becomes U+FFFD.
    static void append_escaped(std::string& out, unsigned long cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        append_utf8(out, static_cast<std::uint32_t>(cp));
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    std::string parse_string_token() {
        skip_space();
        if (at_end()) fail("a string is missing");
        char quote = peek();
        if (quote != '"' && quote != '\'') {
            std::size_t start = pos_;
            while (!at_end() && bare_char(peek())) ++pos_;
            if (pos_ == start) fail(std::string("unexpected character '") + peek() + "'");
            return std::string(s_.substr(start, pos_ - start));
        }
        ++pos_;
        std::string out;
        for (;;) {
            if (at_end()) fail("unterminated string");
            char c = s_[pos_++];
            if (c == quote) return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_end()) fail("unterminated string");
            char e = s_[pos_++];
            switch (e) {
                case 'a': out.push_back('\a'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'v': out.push_back('\v'); break;
                case 'U':
                case 'u': {
                    unsigned long cp = 0;
                    int digits = 0;
                    while (digits < 4 && !at_end() && hex_value(peek()) >= 0) {
                        cp = cp * 16 + static_cast<unsigned long>(hex_value(s_[pos_++]));
                        ++digits;
                    }
                    if (digits == 0) fail("invalid \\U escape");
                    append_escaped(out, cp);
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        unsigned long v = static_cast<unsigned long>(e - '0');
                        for (int i = 0; i < 2 && !at_end() && peek() >= '0' && peek() <= '7'; ++i)
                            v = v * 8 + static_cast<unsigned long>(s_[pos_++] - '0');
                        append_escaped(out, v & 0xFF);
                    } else {
                        out.push_back(e);  // \" \' \\ and any other character as itself
                    }
            }
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

bool looks_like_xml(std::string_view bytes) {
    std::size_t i = 0;
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n'))
        ++i;
    std::string_view rest = bytes.substr(i);
    return rest.substr(0, 2) == "<?" || rest.substr(0, 2) == "<!" || rest.substr(0, 6) == "<plist";
}

}  // namespace

PlistRoot parse_openstep_plist(std::string_view text) { return OpenStepParser(text).parse_root(); }

PlistRoot parse_plist(std::string_view bytes) {
    if (bytes.size() > UINT32_MAX) throw Error("The property list is too large");
    plist_t root = nullptr;
    if (bytes.substr(0, 8) == "bplist00") {
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
        if (root == nullptr) throw Error("Invalid binary property list");
    } else if (looks_like_xml(bytes)) {
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
        if (root == nullptr) throw Error("Invalid XML property list");
    } else {
        return parse_openstep_plist(bytes);
    }
    std::unique_ptr<void, PlistDeleter> guard(root);
    return from_libplist(root);
}

PlistRoot read_plist_file(const fs::path& path) {
#ifndef _WIN32
    // Opened without blocking and checked before reading: a pipe or a device
    // placed at the path must not hang or feed the reader.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw Error::from_errno();
    struct stat st;
    int err = 0;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (S_ISDIR(st.st_mode))
        err = EISDIR;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    if (err != 0) {
        ::close(fd);
        throw Error::os(err);
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr) {
        int err = errno;
        ::close(fd);
        throw Error::os(err);
    }
#else
    std::FILE* f = _wfopen(path.c_str(), L"rb");
    if (f == nullptr) throw Error::from_errno();
#endif
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(f, &std::fclose);
    std::setvbuf(f, nullptr, _IONBF, 0);
    std::string bytes;
    char buf[8192];
    for (;;) {
        std::size_t n = std::fread(buf, 1, sizeof buf, f);
        bytes.append(buf, n);
        if (bytes.size() > MAX_PLIST_BYTES) throw Error("The property list is too large");
        if (n < sizeof buf) {
            if (std::ferror(f)) throw Error::from_errno();
            break;
        }
    }
    return parse_plist(bytes);
}

}  // namespace qsp
