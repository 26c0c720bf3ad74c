// The strict pull reader behind parse_settings and the other document
// readers, and the table-driven binder that reads records from it.
//
// Internal to src/state: other folders use json.hpp.
//
// Positions: a line counted from 1 and a column counted in bytes from the
// start of that line. An error is placed either where the reader stands
// ("at the index": the bytes consumed so far) or on the byte it looked at
// ("at the peek": one byte further, never past the end). Errors that come
// from the meaning of a value (missing field, invalid type, ...) are raised
// without a position and receive the reader's position when the value that
// holds them has been left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/records.hpp"

namespace qsp::jsonr {

// A reading error while it travels up through the reader.
struct ReadError {
    std::string message;
    bool positioned = false;
    std::size_t line = 0;
    std::size_t column = 0;
};

// Descriptions of found values, shared with the argument decoders:
// "integer `5`", "floating point `1.5`", "string \"x\"".
std::string describe_unsigned(std::uint64_t v);
std::string describe_signed(std::int64_t v);
std::string describe_float(double v);
std::string describe_string(std::string_view utf8);
// "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_words(std::span<const char* const> words);
std::string unknown_variant_message(std::string_view word, std::span<const char* const> words);

class Reader;

// One member of a record: its JSON name, whether the object form needs it,
// whether the array form may end before it, and how its value is read.
template <class T>
struct Member {
    std::string_view name;
    bool required;
    bool default_in_array;
    void (*read)(Reader&, T&);
};

template <class T>
struct Record {
    std::string_view name;  // "Settings"; expectation "struct Settings"
    std::span<const Member<T>> members;
};

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // ---- values (each one deserializer of the binder) ----
    std::string read_string();
    OptString read_opt_string();
    bool read_bool();
    std::uint32_t read_u32();
    // Index of the word read (string form or {"word": null}).
    std::size_t read_enum(std::span<const char* const> words);
    template <class F>
    void read_seq(F&& element);
    // entry(std::string key) reads the value of each member.
    template <class F>
    void read_map(F&& entry);
    template <class T>
    void read_record(const Record<T>& rec, T& out);
    std::vector<std::string> read_string_list();
    template <class T>
    std::vector<T> read_record_list(const Record<T>& rec);

    // Only whitespace may follow the document's value.
    void end();
    // Turns a not yet positioned error into one at the reader's index.
    void fix_position(ReadError& e) const;

private:
    std::optional<unsigned char> peek() const {
        if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_]);
        return std::nullopt;
    }
    unsigned char peek_or_null() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }
    void eat() { ++i_; }
    std::optional<unsigned char> next_char() {
        if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_++]);
        return std::nullopt;
    }
    unsigned char next_char_or_null() {
        auto c = next_char();
        return c ? *c : 0;
    }
    std::optional<unsigned char> parse_whitespace();

    ReadError error(std::string message) const;       // at the index
    ReadError peek_error(std::string message) const;  // at the peek
    static ReadError custom(std::string message) { return ReadError{std::move(message)}; }

    void enter();  // one nesting level more; fails past the limit
    void leave() { ++remaining_depth_; }

    void parse_ident(std::string_view rest);
    std::string parse_str();  // after the opening quote
    void parse_escape(std::string& out);
    void parse_unicode_escape(std::string& out);
    std::uint16_t decode_hex_escape();
    void ignore_str();
    void ignore_escape();

    // A number as found: an integer (no fraction, no exponent) of any size,
    // or a floating-point number. -0 is the integer 0; an integer beyond 64
    // bits keeps its decimal text.
    struct Number {
        enum Kind { U64, I64, BigInt, F64 };
        Kind kind = F64;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
        std::string digits;  // BigInt: the integer as written ("-" and digits)
        std::string describe() const;
    };
    // After the sign (the "-" already eaten when `positive` is false).
    Number parse_integer(bool positive);
    Number parse_number(bool positive, std::uint64_t significand);
    Number parse_long_integer(bool positive, std::uint64_t significand, std::size_t start);
    double parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before);
    double parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent);
    double parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp);
    double parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp);
    double f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent);
    void ignore_integer();
    void ignore_decimal();
    void ignore_exponent();

    // The error for a value of the wrong type at the peek, after reading
    // that value (its own syntax errors are thrown as they are).
    ReadError peek_invalid_type(std::string_view expected);
    std::size_t read_variant_identifier(std::span<const char* const> words);
    void read_unit();
    void ignore_value();

    bool has_next_element(bool& first);
    std::optional<std::string> next_key(bool& first);
    void parse_object_colon();
    void end_seq();
    void end_map();
    void end_seq_after_error() noexcept;
    void end_map_after_error() noexcept;

    template <class T>
    void visit_record_map(const Record<T>& rec, T& out);
    template <class T>
    void visit_record_seq(const Record<T>& rec, T& out);

    std::string_view s_;
    std::size_t i_ = 0;
    int remaining_depth_ = 128;
};

// ---- templates ----------------------------------------------------------

template <class F>
void Reader::read_seq(F&& element) {
    auto p = parse_whitespace();
    if (!p) throw peek_error("EOF while parsing a value");
    try {
        if (*p != '[') throw peek_invalid_type("a sequence");
        enter();
        eat();
        try {
            bool first = true;
            while (has_next_element(first)) element();
        } catch (ReadError&) {
            leave();
            end_seq_after_error();
            throw;
        }
        leave();
        end_seq();
    } catch (ReadError& e) {
        fix_position(e);
        throw;
    }
}

template <class F>
void Reader::read_map(F&& entry) {
    auto p = parse_whitespace();
    if (!p) throw peek_error("EOF while parsing a value");
    try {
        if (*p != '{') throw peek_invalid_type("a map");
        enter();
        eat();
        try {
            bool first = true;
            while (auto key = next_key(first)) {
                parse_object_colon();
                entry(std::move(*key));
            }
        } catch (ReadError&) {
            leave();
            end_map_after_error();
            throw;
        }
        leave();
        end_map();
    } catch (ReadError& e) {
        fix_position(e);
        throw;
    }
}

template <class T>
void Reader::visit_record_map(const Record<T>& rec, T& out) {
    std::vector<bool> seen(rec.members.size(), false);
    bool first = true;
    while (auto key = next_key(first)) {
        std::size_t k = 0;
        while (k < rec.members.size() && rec.members[k].name != *key) ++k;
        if (k == rec.members.size()) {
            parse_object_colon();
            ignore_value();
            continue;
        }
        if (seen[k]) throw custom("duplicate field `" + *key + "`");
        seen[k] = true;
        parse_object_colon();
        rec.members[k].read(*this, out);
    }
    for (std::size_t k = 0; k < rec.members.size(); ++k) {
        if (rec.members[k].required && !seen[k])
            throw custom("missing field `" + std::string(rec.members[k].name) + "`");
    }
}

template <class T>
void Reader::visit_record_seq(const Record<T>& rec, T& out) {
    bool first = true;
    for (std::size_t k = 0; k < rec.members.size(); ++k) {
        if (!has_next_element(first)) {
            if (rec.members[k].default_in_array) continue;
            throw custom("invalid length " + std::to_string(k) + ", expected struct " + std::string(rec.name) +
                         " with " + std::to_string(rec.members.size()) + " elements");
        }
        rec.members[k].read(*this, out);
    }
}

template <class T>
void Reader::read_record(const Record<T>& rec, T& out) {
    auto p = parse_whitespace();
    if (!p) throw peek_error("EOF while parsing a value");
    try {
        if (*p == '[') {
            enter();
            eat();
            try {
                visit_record_seq(rec, out);
            } catch (ReadError&) {
                leave();
                end_seq_after_error();
                throw;
            }
            leave();
            end_seq();
        } else if (*p == '{') {
            enter();
            eat();
            try {
                visit_record_map(rec, out);
            } catch (ReadError&) {
                leave();
                end_map_after_error();
                throw;
            }
            leave();
            end_map();
        } else {
            throw peek_invalid_type("struct " + std::string(rec.name));
        }
    } catch (ReadError& e) {
        fix_position(e);
        throw;
    }
}

template <class T>
std::vector<T> Reader::read_record_list(const Record<T>& rec) {
    std::vector<T> out;
    read_seq([&] {
        T item{};
        read_record(rec, item);
        out.push_back(std::move(item));
    });
    return out;
}

}  // namespace qsp::jsonr
