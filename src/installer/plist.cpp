#include "installer/plist.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "platform/files.hpp"
#include "platform/unicode.hpp"

namespace qsp {
namespace fs = std::filesystem;

std::optional<std::string> PlistRoot::string_value(const std::string& key) const {
    auto it = members.find(key);
    if (it == members.end() || !it->second) return std::nullopt;
    return *it->second;
}

namespace {

// A list longer than its reader takes.
constexpr const char* TOO_LARGE = "The property list is too large";

// ---- the binary form ----------------------------------------------------------
//
// "bplist00": objects, then a table of their offsets, then a 32-byte trailer
// (offset size, reference size, object count, top object, table offset).
// Every object reachable from the top one is checked: bounds, types,
// references and cycles, so a damaged file fails as a whole.

class BinaryPlistReader {
public:
    explicit BinaryPlistReader(std::string_view bytes) : b_(bytes) {}

    PlistRoot read() {
        read_trailer();
        states_.assign(static_cast<std::size_t>(num_objects_), State::Unseen);
        check_object(top_, 0);
        PlistRoot root;
        const Object top = object_at(top_);
        if (top.type != 0xD) return root;
        root.is_dict = true;
        // Of the members that name one key object, the last replaces the
        // others: only it is read, so each key object is read once however
        // many members name it. Each string value is read once too, and its
        // text shared by every member that names it.
        std::vector<std::uint64_t> last_member(static_cast<std::size_t>(num_objects_));
        for (std::uint64_t i = 0; i < top.count; ++i) last_member[ref_at(top.payload, i)] = i;
        std::unordered_map<std::uint64_t, std::shared_ptr<const std::string>> texts;
        for (std::uint64_t i = 0; i < top.count; ++i) {
            const std::uint64_t key_ref = ref_at(top.payload, i);
            if (last_member[key_ref] != i) continue;
            const std::uint64_t value_ref = ref_at(top.payload, top.count + i);
            std::shared_ptr<const std::string> value;
            const Object v = object_at(value_ref);
            if (v.type == 0x5 || v.type == 0x6) {
                std::shared_ptr<const std::string>& text = texts[value_ref];
                if (!text) text = std::make_shared<const std::string>(string_of(v));
                value = text;
            }
            // Two key objects may hold one text: the later member wins.
            root.members.insert_or_assign(string_of(object_at(key_ref)), std::move(value));
        }
        return root;
    }

private:
    enum class State : unsigned char { Unseen, Open, Done };
    static constexpr std::size_t HEADER = 8;
    static constexpr std::size_t TRAILER = 32;

    // One object's marker read: its type (high half of the marker), the
    // count of its elements (bytes, UTF-16 units or references) and where
    // they start.
    struct Object {
        unsigned type = 0;
        std::uint64_t count = 0;
        std::uint64_t payload = 0;
    };

    [[noreturn]] static void fail(const std::string& what) { throw Error("Invalid binary property list: " + what); }

    std::uint64_t be(std::uint64_t at, unsigned width) const {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(b_[at + i]);
        return v;
    }

    void read_trailer() {
        if (b_.size() < HEADER + TRAILER + 1) fail("the file is too short");
        const std::uint64_t t = b_.size() - TRAILER;
        offset_size_ = static_cast<unsigned char>(b_[t + 6]);
        ref_size_ = static_cast<unsigned char>(b_[t + 7]);
        num_objects_ = be(t + 8, 8);
        top_ = be(t + 16, 8);
        table_ = be(t + 24, 8);
        if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) fail("bad integer sizes");
        if (num_objects_ == 0 || top_ >= num_objects_) fail("bad object count");
        if (table_ < HEADER + 1 || table_ > t) fail("bad offset table");
        if (num_objects_ > (t - table_) / offset_size_) fail("the offset table does not fit");
        objects_end_ = table_;
    }

    std::uint64_t offset_of(std::uint64_t index) const {
        std::uint64_t off = be(table_ + index * offset_size_, offset_size_);
        if (off < HEADER || off >= objects_end_) fail("an object offset is out of range");
        return off;
    }

    // Checks that [at, at + len) lies inside the object area.
    void need(std::uint64_t at, std::uint64_t len) const {
        if (at > objects_end_ || len > objects_end_ - at) fail("an object runs past its area");
    }

    Object object_at(std::uint64_t index) const {
        const std::uint64_t off = offset_of(index);
        const unsigned marker = static_cast<unsigned char>(b_[off]);
        Object o;
        o.type = marker >> 4;
        const unsigned low = marker & 0xF;
        o.payload = off + 1;
        switch (o.type) {
            case 0x0:  // null, false, true, fill
                if (low != 0x0 && low != 0x8 && low != 0x9 && low != 0xF) fail("unknown simple value");
                return o;
            case 0x1:  // integer of 2^low bytes
                if (low > 4) fail("integer too wide");
                need(o.payload, 1u << low);
                return o;
            case 0x2:  // real of 2^low bytes
                if (low > 3) fail("real too wide");
                need(o.payload, 1u << low);
                return o;
            case 0x3:  // date
                if (low != 0x3) fail("bad date");
                need(o.payload, 8);
                return o;
            case 0x8:  // UID of low + 1 bytes
                need(o.payload, low + 1);
                return o;
            case 0x4:
            case 0x5:
            case 0x6:
            case 0xA:
            case 0xC:
            case 0xD: break;
            default: fail("unknown object type");
        }
        o.count = low;
        if (low == 0xF) {
            need(o.payload, 1);
            const unsigned int_marker = static_cast<unsigned char>(b_[o.payload]);
            if ((int_marker >> 4) != 0x1 || (int_marker & 0xF) > 3) fail("bad length");
            const unsigned width = 1u << (int_marker & 0xF);
            need(o.payload + 1, width);
            o.count = be(o.payload + 1, width);
            o.payload += 1 + width;
        }
        std::uint64_t unit = 1;
        if (o.type == 0x6) unit = 2;
        if (o.type == 0xA || o.type == 0xC) unit = ref_size_;
        if (o.type == 0xD) unit = 2u * ref_size_;
        if (o.count > (objects_end_ - std::min(o.payload, objects_end_)) / unit) fail("an object runs past its area");
        return o;
    }

    std::uint64_t ref_at(std::uint64_t payload, std::uint64_t i) const {
        std::uint64_t ref = be(payload + i * ref_size_, ref_size_);
        if (ref >= num_objects_) fail("a reference is out of range");
        return ref;
    }

    std::string string_of(const Object& o) const {
        if (o.type == 0x5) return std::string(b_.substr(o.payload, o.count));
        if (o.type != 0x6) fail("a dictionary key is not a string");
        std::u16string units;
        units.reserve(o.count);
        for (std::uint64_t i = 0; i < o.count; ++i) units.push_back(static_cast<char16_t>(be(o.payload + 2 * i, 2)));
        return utf16_to_utf8_lossy(units);
    }

    void check_object(std::uint64_t index, int depth) {
        if (states_[index] == State::Done) return;
        if (states_[index] == State::Open) fail("an object contains itself");
        if (depth > MAX_PLIST_DEPTH) fail("objects are nested too deeply");
        const Object o = object_at(index);
        if (o.type == 0xA || o.type == 0xC || o.type == 0xD) {
            states_[index] = State::Open;
            const std::uint64_t refs = o.type == 0xD ? 2 * o.count : o.count;
            for (std::uint64_t i = 0; i < refs; ++i) {
                const std::uint64_t child = ref_at(o.payload, i);
                if (o.type == 0xD && i < o.count) {
                    const unsigned key_type = object_at(child).type;
                    if (key_type != 0x5 && key_type != 0x6) fail("a dictionary key is not a string");
                }
                check_object(child, depth + 1);
            }
        }
        states_[index] = State::Done;
    }

    std::string_view b_;
    unsigned offset_size_ = 0;
    unsigned ref_size_ = 0;
    std::uint64_t num_objects_ = 0;
    std::uint64_t top_ = 0;
    std::uint64_t table_ = 0;
    std::uint64_t objects_end_ = 0;
    std::vector<State> states_;
};

// ---- the XML form (libplist) ------------------------------------------------

struct PlistDeleter {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};

// The root's members. String values are taken with their stored length, so
// a value that is not one C string never reaches the library's text getter.
PlistRoot from_libplist(plist_t root) {
    PlistRoot out;
    if (plist_get_node_type(root) != PLIST_DICT) return out;
    out.is_dict = true;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    if (it == nullptr) return out;
    std::unique_ptr<void, decltype(&std::free)> iter_guard(it, &std::free);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root, it, &key, &value);
        if (key == nullptr) break;
        std::unique_ptr<char, decltype(&std::free)> key_guard(key, &std::free);
        std::shared_ptr<const std::string> text;
        if (value != nullptr && plist_get_node_type(value) == PLIST_STRING) {
            std::uint64_t length = 0;
            const char* s = plist_get_string_ptr(value, &length);
            text = std::make_shared<const std::string>(s != nullptr ? std::string(s, static_cast<std::size_t>(length))
                                                                    : std::string());
        }
        out.members.insert_or_assign(std::string(key), std::move(text));
    }
    return out;
}

// The library builds its tree without recursion but frees it recursively, so
// a list nested deeply enough ends the process when it is freed, even after
// a failed parse. This check reads the text as the library's parser does,
// step for step: processing instructions and the rest of a tag after its
// name with double-quoted parts skipped, comments, a document type with its
// internal subset, and the text of a leaf element with its comments and
// CDATA sections up to the closing tag. It follows the elements that the
// parser nests (the plist element, and dictionaries and arrays that are not
// empty, each closed only by a closing tag of its own name) and stops where
// the parser stops at an error, since the parser then adds nothing more. So
// a value that it finds at depth D lies at depth D in the parser's tree.
class XmlNestingCheck {
public:
    explicit XmlNestingCheck(std::string_view text) : s_(text) {}

    // Whether a value lies deeper than MAX_PLIST_DEPTH.
    bool too_deep() {
        while (pos_ < s_.size()) {
            skip_blanks();
            if (pos_ >= s_.size()) return false;
            if (s_[pos_] != '<') return false;
            if (++pos_ >= s_.size()) return false;
            if (s_[pos_] == '?') {
                if (!find_text("?>", true)) return false;
                pos_ += 2;
            } else if (s_[pos_] == '!') {
                if (!skip_declaration()) return false;
            } else {
                const Step step = tag();
                if (step != Step::Go) return step == Step::TooDeep;
            }
        }
        return false;
    }

private:
    enum class Step { Go, Stop, TooDeep };

    static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    bool at(std::string_view text) const { return s_.compare(pos_, text.size(), text) == 0; }

    void skip_blanks() {
        while (pos_ < s_.size() && blank(s_[pos_])) ++pos_;
    }

    // Moves to the next `c`, or to the end.
    void find_char(char c) {
        const std::size_t found = s_.find(c, pos_);
        pos_ = found == std::string_view::npos ? s_.size() : found;
    }

    // Moves to the next byte of `bytes`, or to the end; with `quotes`, a
    // double-quoted part is passed over whole.
    void find_any(std::string_view bytes, bool quotes) {
        while (pos_ < s_.size()) {
            if (quotes && s_[pos_] == '"') {
                ++pos_;
                find_char('"');
                if (pos_ >= s_.size()) return;
            } else if (bytes.find(s_[pos_]) != std::string_view::npos) {
                return;
            }
            ++pos_;
        }
    }

    // Moves to the next `text` (with `quotes`, outside double-quoted parts);
    // false when there is none.
    bool find_text(std::string_view text, bool quotes) {
        if (s_.size() < text.size()) return false;
        const std::size_t last = s_.size() - text.size();
        while (pos_ < last) {
            if (at(text)) break;
            if (quotes && s_[pos_] == '"') {
                ++pos_;
                find_char('"');
                if (pos_ >= s_.size()) return false;
            }
            ++pos_;
        }
        return pos_ <= last && at(text);
    }

    // After "<!": a comment or a document type.
    bool skip_declaration() {
        if (s_.size() - pos_ > 3 && at("!--")) {
            pos_ += 3;
            if (!find_text("-->", false)) return false;
            pos_ += 3;
            return true;
        }
        if (s_.size() - pos_ > 8 && at("!DOCTYPE")) {
            pos_ += 8;
            while (pos_ < s_.size()) {
                find_any(" \t\r\n[>", true);
                if (pos_ >= s_.size()) return false;
                if (s_[pos_] == '[') {
                    if (!find_text("]>", true)) return false;
                    pos_ += 2;
                    return true;
                }
                if (s_[pos_] == '>') {
                    ++pos_;
                    return true;
                }
                skip_blanks();
            }
            return true;
        }
        return false;
    }

    // After "<": one tag, with the text of a leaf element.
    Step tag() {
        const std::size_t start = pos_;
        find_any(" \r\n\t<>", false);
        if (pos_ >= s_.size()) return Step::Stop;
        std::size_t name_size = pos_ - start;
        if (s_[pos_] != '>') find_any("<>", true);
        if (pos_ >= s_.size() || s_[pos_] != '>') return Step::Stop;
        const bool empty = s_[pos_ - 1] == '/';
        if (empty && pos_ - start - 1 < name_size) name_size = pos_ - start - 1;
        const std::string_view name = s_.substr(start, name_size);
        ++pos_;
        if (name == "plist") {
            if (open_.empty() && seen_value_) return Step::Stop;
            if (empty) return Step::Stop;
            open_.push_back(name);
            return Step::Go;
        }
        if (!name.empty() && name[0] == '/') return close(name.substr(1));
        const bool container = name == "dict" || name == "array";
        const bool leaf = name == "key" || name == "string" || name == "integer" || name == "real" || name == "true" ||
                          name == "false" || name == "data" || name == "date";
        if (!container && !leaf) return Step::Stop;
        if (depth_ > MAX_PLIST_DEPTH) return Step::TooDeep;
        if (container) {
            if (!empty) {
                open_.push_back(name);
                ++depth_;
            } else if (!seen_value_) {
                // An empty root still takes the values that follow it.
                ++depth_;
            }
        } else if (!empty && !skip_leaf_text(name)) {
            return Step::Stop;
        }
        seen_value_ = true;
        return Step::Go;
    }

    // A closing tag closes the element opened last, of the same name.
    Step close(std::string_view name) {
        if (open_.empty() || open_.back() != name) return Step::Stop;
        if (name != "plist") --depth_;
        open_.pop_back();
        return Step::Go;
    }

    // The text of a leaf element and its closing tag.
    bool skip_leaf_text(std::string_view name) {
        for (;;) {
            find_char('<');
            if (pos_ >= s_.size() || ++pos_ >= s_.size()) return false;
            if (s_[pos_] == '/') break;
            if (s_[pos_] != '!' || ++pos_ + 1 >= s_.size()) return false;
            if (at("--")) {
                pos_ += 2;
                if (!find_text("-->", false)) return false;
                pos_ += 3;
            } else if (at("[")) {
                if (++pos_ + 8 >= s_.size() || !at("CDATA[")) return false;
                pos_ += 6;
                if (!find_text("]]>", false)) return false;
                pos_ += 3;
            } else {
                return false;
            }
        }
        ++pos_;
        if (pos_ + name.size() >= s_.size() || !at(name)) return false;
        pos_ += name.size();
        skip_blanks();
        if (pos_ >= s_.size() || s_[pos_] != '>') return false;
        ++pos_;
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::vector<std::string_view> open_;  // "plist", "dict" or "array", innermost last
    int depth_ = 0;                       // dictionaries and arrays around the next value
    bool seen_value_ = false;
};

PlistRoot parse_xml_plist(std::string_view bytes) {
    // The library's time grows faster than its input (colliding keys,
    // character references): a longer text is never handed to it.
    if (bytes.size() > MAX_PLIST_BYTES) throw Error(TOO_LARGE);
    // The mark is no part of the XML text that the parser reads.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    // XML text never holds a NUL; refusing one here keeps every key and
    // string that the parser gives a plain C string.
    if (bytes.find('\0') != std::string_view::npos) throw Error("Invalid XML property list: it holds a NUL byte");
    if (XmlNestingCheck(bytes).too_deep()) throw Error("Invalid XML property list: values are nested too deeply");
    plist_t root = nullptr;
    plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (root == nullptr) throw Error("Invalid XML property list");
    std::unique_ptr<void, PlistDeleter> guard(root);
    return from_libplist(root);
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
    [[noreturn]] void fail(const std::string& what) const {
        throw Error("Invalid text property list at offset " + std::to_string(pos_) + ": " + what);
    }
    bool at_end() const { return pos_ >= s_.size(); }

    // A byte of the input as a message may quote it: printable ASCII as
    // itself, anything else as its number (the input need not be text).
    static std::string describe_byte(char c) {
        const auto u = static_cast<unsigned char>(c);
        if (u > 0x20 && u < 0x7F) return std::string("unexpected character '") + c + "'";
        static constexpr char hex[] = "0123456789ABCDEF";
        return std::string("unexpected byte 0x") + hex[u >> 4] + hex[u & 0xF];
    }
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
            std::shared_ptr<const std::string> text;
            if (v.text) text = std::make_shared<const std::string>(std::move(*v.text));
            root.members.insert_or_assign(std::move(key), std::move(text));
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
        if (depth > MAX_PLIST_DEPTH) fail("values are nested too deeply");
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
            const bool hex = hex_digit_value(c) >= 0;
            if (!hex && c != ' ' && c != '\t' && c != '\n' && c != '\r') fail("invalid data value");
            ++pos_;
        }
        if (at_end()) fail("unterminated data value");
        ++pos_;
    }

    static bool bare_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
               c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
    }

    // \U escapes carry at most four hex digits; a surrogate becomes U+FFFD.
    static void append_escaped(std::string& out, unsigned long cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        append_utf8(out, static_cast<std::uint32_t>(cp));
    }

    std::string parse_string_token() {
        skip_space();
        if (at_end()) fail("a string is missing");
        char quote = peek();
        if (quote != '"' && quote != '\'') {
            std::size_t start = pos_;
            while (!at_end() && bare_char(peek())) ++pos_;
            if (pos_ == start) fail(describe_byte(peek()));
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
                    while (digits < 4 && !at_end() && hex_digit_value(peek()) >= 0) {
                        cp = cp * 16 + static_cast<unsigned long>(hex_digit_value(s_[pos_++]));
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
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
    std::string_view rest = bytes.substr(i);
    return rest.substr(0, 2) == "<?" || rest.substr(0, 2) == "<!" || rest.substr(0, 6) == "<plist";
}

// The root's keys and string values as the installer may use them: a NUL
// inside one makes the list unreadable (no bundle states one on purpose, and
// a text cut at a NUL would be a different text); bytes that are not UTF-8
// become U+FFFD, so every text can appear in a message. A text that several
// members share is checked once and stays shared.
PlistRoot checked_texts(const PlistRoot& root) {
    static const char* const NUL_INSIDE = "The property list holds a key or string with a NUL character";
    PlistRoot out;
    out.is_dict = root.is_dict;
    std::unordered_map<const std::string*, std::shared_ptr<const std::string>> checked;
    for (const auto& [key, value] : root.members) {
        if (key.find('\0') != std::string::npos) throw Error(NUL_INSIDE);
        std::shared_ptr<const std::string> text;
        if (value) {
            std::shared_ptr<const std::string>& done = checked[value.get()];
            if (!done) {
                if (value->find('\0') != std::string::npos) throw Error(NUL_INSIDE);
                done = utf8_is_valid(*value) ? value : std::make_shared<const std::string>(utf8_lossy(*value));
            }
            text = done;
        }
        out.members.insert_or_assign(utf8_lossy(key), std::move(text));
    }
    return out;
}

// Runs one read. A failure that is not the reader's own error (memory that
// runs out, a length the C++ library refuses) becomes one, so that it
// reaches the caller as the reader's error, in the caller's context.
template <class F>
PlistRoot as_reader_error(F&& read) {
    try {
        return std::forward<F>(read)();
    } catch (const Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw Error("There is not enough memory to read the property list");
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
}

}  // namespace

PlistRoot parse_openstep_plist(std::string_view text) { return OpenStepParser(text).parse_root(); }

PlistRoot parse_plist(std::string_view bytes) {
    return as_reader_error([bytes] {
        if (bytes.size() > UINT32_MAX) throw Error(TOO_LARGE);
        PlistRoot root;
        if (bytes.substr(0, 8) == "bplist00")
            root = BinaryPlistReader(bytes).read();
        else if (looks_like_xml(bytes))
            root = parse_xml_plist(bytes);
        else
            root = parse_openstep_plist(bytes);
        return checked_texts(root);
    });
}

PlistRoot read_plist_file(const fs::path& path) {
    return as_reader_error([&path] {
        // Only a regular file is read: a pipe or a device placed at the path
        // must not hang or feed the reader.
        const std::string bytes = files::read_all(path, {.regular_only = true}, MAX_PLIST_BYTES);
        if (bytes.size() > MAX_PLIST_BYTES) throw Error(TOO_LARGE);
        return parse_plist(bytes);
    });
}

}  // namespace qsp
