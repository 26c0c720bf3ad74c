/*
 * Implements a strict pull reader over one UTF-8 text, which it walks with the byte index i_, plus
 * the helpers that describe a found value in error texts. Each typed read_* method skips
 * whitespace, looks at the next byte, and either decodes one value or throws ReadError. Errors
 * built with a position take their line and column from position_of. Errors without one are given
 * the current position by fix_position in the read_* methods that catch them. Record parsers step
 * through arrays and objects with has_next_element, next_key, parse_object_colon, end_seq and
 * end_map. They bound nesting with enter and leave, and skip members they do not take with
 * ignore_value.
 */
#include "state/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/unicode.hpp"

namespace qsp::jsonr {

namespace {

// The reader's error texts, used word for word; line and column are kept separately in ReadError.
constexpr const char* EOF_VALUE = "EOF while parsing a value";
constexpr const char* EOF_LIST = "EOF while parsing a list";
constexpr const char* EOF_OBJECT = "EOF while parsing an object";
constexpr const char* EOF_STRING = "EOF while parsing a string";
constexpr const char* EXPECTED_COLON = "expected `:`";
constexpr const char* EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
constexpr const char* EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
constexpr const char* EXPECTED_IDENT = "expected ident";
constexpr const char* EXPECTED_VALUE = "expected value";
constexpr const char* INVALID_ESCAPE = "invalid escape";
constexpr const char* INVALID_NUMBER = "invalid number";
constexpr const char* NUMBER_OUT_OF_RANGE = "number out of range";
constexpr const char* INVALID_CODE_POINT = "invalid unicode code point";
constexpr const char* CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* KEY_MUST_BE_STRING = "key must be a string";
constexpr const char* LONE_LEADING_SURROGATE = "lone leading surrogate in hex escape";
constexpr const char* UNEXPECTED_END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr const char* TRAILING_COMMA = "trailing comma";
constexpr const char* TRAILING_CHARACTERS = "trailing characters";
constexpr const char* RECURSION_LIMIT = "recursion limit exceeded";

// Only the four JSON whitespace bytes count; form feed, vertical tab and non-ASCII spaces end the
// skip.
bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// a * 10 + b would exceed c
template <class A, class B, class C>
bool overflows(A a, B b, C c) {
    // Tests before multiplying, so nothing wraps. With c as the u64 maximum 18446744073709551615,
    // c/10 is 1844674407370955161 and c%10 is 5. Then a = 1844674407370955161 with b = 5 still
    // fits exactly, while b = 6 overflows.
    return a >= c / 10 && (a > c / 10 || static_cast<C>(b) > c % 10);
}

// Entry k is 10^k for k from 0 to 308. Each entry is read by strtod from its decimal text, so it
// is the correctly rounded double rather than a product that gathers rounding error. 1e308 is the
// largest power of ten a double holds. The table is built once, on first use.
const std::array<double, 309>& pow10_table() {
    static const std::array<double, 309> table = [] {
        std::array<double, 309> t{};
        for (int k = 0; k < 309; ++k) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "1e%d", k);
            t[static_cast<std::size_t>(k)] = std::strtod(buf, nullptr);
        }
        return t;
    }();
    return table;
}

// Characters that a debug rendering of a string shows as \u{..}: controls,
// format characters, combining marks, private use and non-characters.
bool shown_escaped(std::uint32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == 0xAD || (c >= 0x300 && c <= 0x36F)) return true;
    if (c >= 0x200B && c <= 0x200F) return true;
    if (c >= 0x2028 && c <= 0x202E) return true;
    if (c >= 0x2060 && c <= 0x206F) return true;
    if (c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB)) return true;
    if (c >= 0xFE00 && c <= 0xFE0F) return true;
    if (c >= 0xE000 && c <= 0xF8FF) return true;
    // Catches the last two code points of every plane: U+FFFE and U+FFFF, U+1FFFE and U+1FFFF, and
    // so on.
    if ((c & 0xFFFE) == 0xFFFE) return true;
    if (c >= 0xE0000) return true;
    return false;
}

}  // namespace

// ---- descriptions -------------------------------------------------------

std::string describe_unsigned(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }

std::string describe_signed(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }

std::string describe_float(double v) {
    std::string text;
    if (std::isnan(v)) {
        text = "NaN";
    } else if (std::isinf(v)) {
        text = v < 0 ? "-inf" : "inf";
    } else {
        // Shortest digits that read back as v, written out in full decimal
        // (never with an exponent), with ".0" when no point was written.
        char buf[64];
        // to_chars in scientific form with no precision gives the shortest digits that read back
        // as v; for 12.5 that is "1.25e+01".
        auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        std::string sci(buf, res.ptr);
        bool negative = false;
        if (!sci.empty() && sci[0] == '-') {
            negative = true;
            sci.erase(0, 1);
        }
        auto epos = sci.find('e');
        std::string mant = sci.substr(0, epos);
        // atoi reads the signed exponent after the 'e', so "+01" gives 1 and "-03" gives -3.
        int exp = std::atoi(sci.c_str() + epos + 1);
        std::string digits;
        for (char c : mant)
            if (c != '.') digits.push_back(c);
        // Tracing 0.0015: "1.5e-03" gives digits 15 and point -2, so the next branch writes "0.",
        // two zeros, then 15. For 1e20, digits 1 and point 21 give 1 followed by twenty zeros, and
        // ".0" is added later.
        int point = exp + 1;  // digits before the point
        std::string plain;
        // Zero has the single digit 0 whatever its exponent. -0.0 keeps its sign through negative
        // and prints as -0.0.
        if (digits == "0") {
            plain = "0";
        } else if (point <= 0) {
            plain = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            plain = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
        } else {
            plain = digits.substr(0, static_cast<std::size_t>(point)) + "." +
                    digits.substr(static_cast<std::size_t>(point));
        }
        if (plain.find('.') == std::string::npos) plain += ".0";
        text = (negative ? "-" : "") + plain;
    }
    return "floating point `" + text + "`";
}

std::string describe_string(std::string_view utf8) {
    std::string out = "string \"";
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::uint32_t c;
        const std::size_t len = decode_utf8(utf8, i, c);
        // A length of 0 from decode_utf8 is taken as one bad byte. That byte is skipped alone and
        // shown as U+FFFD, and decoding resumes at the next byte.
        if (len == 0) {
            ++i;
            c = 0xFFFD;
        } else {
            i += len;
        }
        switch (c) {
            case 0: out += "\\0"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            default: break;
        }
        if (shown_escaped(c)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        } else {
            append_utf8(out, c);
        }
    }
    out += '"';
    return out;
}

// One word gives `a`, two give `a` or `b`, and three or more give one of `a`, `b`, `c`. An empty
// list gives only "one of ".
std::string expected_words(std::span<const char* const> words) {
    if (words.size() == 1) return std::string("`") + words[0] + "`";
    if (words.size() == 2) return std::string("`") + words[0] + "` or `" + words[1] + "`";
    std::string out = "one of ";
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (k > 0) out += ", ";
        out += "`";
        out += words[k];
        out += "`";
    }
    return out;
}

std::string unknown_variant_message(std::string_view word, std::span<const char* const> words) {
    return "unknown variant `" + std::string(word) + "`, expected " + expected_words(words);
}

// ---- positions ----------------------------------------------------------

namespace {
void position_of(std::string_view s, std::size_t index, std::size_t& line, std::size_t& column) {
    line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < index; ++k) {
        if (s[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    column = index - line_start;
}
}  // namespace

// Uses i_, which is just past the last consumed byte.
ReadError Reader::error(std::string message) const {
    ReadError e{std::move(message), true};
    position_of(s_, i_, e.line, e.column);
    return e;
}

// Uses one past i_, as if the byte about to be read had been consumed, so an error raised on a
// peeked byte and one raised after consuming it report the same place. At end of input the
// position is clamped to the text's length.
ReadError Reader::peek_error(std::string message) const {
    ReadError e{std::move(message), true};
    position_of(s_, std::min(s_.size(), i_ + 1), e.line, e.column);
    return e;
}

// The first position recorded wins; an error that already has one keeps it as it passes outward.
void Reader::fix_position(ReadError& e) const {
    if (e.positioned) return;
    e.positioned = true;
    position_of(s_, i_, e.line, e.column);
}

// Returns the next byte that is not whitespace without consuming it, or nothing at end of input.
std::optional<unsigned char> Reader::parse_whitespace() {
    while (i_ < s_.size() && is_ws(static_cast<unsigned char>(s_[i_]))) ++i_;
    return peek();
}

void Reader::enter() {
    // The budget is decremented before the test, so the level that brings it to zero already
    // fails. Each successful enter needs a matching leave, and read_enum keeps that pairing on its
    // error path too.
    if (--remaining_depth_ == 0) throw peek_error(RECURSION_LIMIT);
}

void Reader::end() {
    // After the top-level value, only whitespace may remain.
    if (parse_whitespace()) throw peek_error(TRAILING_CHARACTERS);
}

// The caller has already consumed the first letter. Reading "nul" at the end of the text gives EOF
// while parsing a value, and "nulx" gives expected ident, positioned just past the x.
void Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        auto c = next_char();
        if (!c) throw error(EOF_VALUE);
        if (*c != static_cast<unsigned char>(expected)) throw error(EXPECTED_IDENT);
    }
}

// ---- strings ------------------------------------------------------------

std::string Reader::parse_str() {
    // Each run of plain bytes is copied in one append from start to i_, and escapes are appended
    // already decoded. UTF-8 validity is checked once, on the finished string, so a bad byte is
    // reported at the position after the closing quote.
    std::string out;
    std::size_t start = i_;
    for (;;) {
        while (i_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ == s_.size()) throw error(EOF_STRING);
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            out.append(s_.substr(start, i_ - start));
            ++i_;
            if (!utf8_is_valid(out)) throw error(INVALID_CODE_POINT);
            return out;
        }
        if (c == '\\') {
            out.append(s_.substr(start, i_ - start));
            ++i_;
            parse_escape(out);
            start = i_;
        } else {
            // i_ moves past the control byte first, so this position is one past that byte,
            // whereas ignore_str reports at the byte itself.
            ++i_;
            throw error(CONTROL_CHARACTER);
        }
    }
}

void Reader::parse_escape(std::string& out) {
    auto c = next_char();
    if (!c) throw error(EOF_STRING);
    switch (*c) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': parse_unicode_escape(out); break;
        default: throw error(INVALID_ESCAPE);
    }
}

std::uint16_t Reader::decode_hex_escape() {
    // With fewer than four bytes left, the index jumps to the end, so the EOF error is reported at
    // the end of the text.
    if (s_.size() - i_ < 4) {
        i_ = s_.size();
        throw error(EOF_STRING);
    }
    std::uint16_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        int d = hex_digit_value(s_[i_ + static_cast<std::size_t>(k)]);
        if (d < 0) {
            ok = false;
            d = 0;
        }
        v = static_cast<std::uint16_t>((v << 4) | d);
    }
    i_ += 4;
    if (!ok) throw error(INVALID_ESCAPE);
    return v;
}

void Reader::parse_unicode_escape(std::string& out) {
    std::uint16_t n = decode_hex_escape();
    // A code point in DC00–DFFF with no leading surrogate before it is rejected with this message.
    if (n >= 0xDC00 && n <= 0xDFFF) throw error(LONE_LEADING_SURROGATE);
    if (n < 0xD800 || n > 0xDBFF) {
        append_utf8(out, n);
        return;
    }
    // A leading surrogate: a trailing one must follow as \uXXXX.
    if (!peek()) throw error(EOF_STRING);
    if (*peek() != '\\') {
        eat();
        throw error(UNEXPECTED_END_OF_HEX_ESCAPE);
    }
    eat();
    if (!peek()) throw error(EOF_STRING);
    if (*peek() != 'u') {
        eat();
        throw error(UNEXPECTED_END_OF_HEX_ESCAPE);
    }
    eat();
    std::uint16_t n2 = decode_hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) throw error(LONE_LEADING_SURROGATE);
    std::uint32_t cp =
        ((static_cast<std::uint32_t>(n - 0xD800) << 10) | static_cast<std::uint32_t>(n2 - 0xDC00)) + 0x10000;
    append_utf8(out, cp);
}

void Reader::ignore_str() {
    for (;;) {
        while (i_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ == s_.size()) throw error(EOF_STRING);
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            ++i_;
            return;
        }
        if (c == '\\') {
            ++i_;
            ignore_escape();
        } else {
            // A skipped string reports the control character at its own byte.
            throw error(CONTROL_CHARACTER);
        }
    }
}

void Reader::ignore_escape() {
    auto c = next_char();
    if (!c) throw error(EOF_STRING);
    switch (*c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': break;
        case 'u': decode_hex_escape(); break;
        default: throw error(INVALID_ESCAPE);
    }
}

// ---- numbers ------------------------------------------------------------

std::string Reader::Number::describe() const {
    switch (kind) {
        case U64: return describe_unsigned(u);
        case I64: return describe_signed(i);
        case BigInt: return "integer `" + digits + "`";
        case F64: break;
    }
    return describe_float(f);
}

Reader::Number Reader::parse_integer(bool positive) {
    // For a negative number the caller has consumed the '-', so start steps back one byte to
    // include the sign in BigInt text.
    const std::size_t start = positive ? i_ : i_ - 1;  // where the number's text begins
    auto next = next_char();
    if (!next) throw error(EOF_VALUE);
    if (*next == '0') {
        // A leading zero may be followed by '.', 'e' or 'E', but not by a digit: "01" is an
        // invalid number.
        if (is_digit(peek_or_null())) throw peek_error(INVALID_NUMBER);
        return parse_number(positive, 0);
    }
    if (*next >= '1' && *next <= '9') {
        std::uint64_t significand = *next - '0';
        for (;;) {
            unsigned char c = peek_or_null();
            if (!is_digit(c)) return parse_number(positive, significand);
            std::uint64_t digit = c - '0';
            // Once one more digit would overflow u64, the digits read so far stay as the
            // significand and parse_long_integer counts the rest.
            if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max()))
                return parse_long_integer(positive, significand, start);
            eat();
            significand = significand * 10 + digit;
        }
    }
    throw error(INVALID_NUMBER);
}

Reader::Number Reader::parse_number(bool positive, std::uint64_t significand) {
    unsigned char c = peek_or_null();
    Number n;
    if (c == '.') {
        n.f = parse_decimal(positive, significand, 0);
    } else if (c == 'e' || c == 'E') {
        n.f = parse_exponent(positive, significand, 0);
    } else if (positive || significand == 0) {
        // An integer; -0 is the integer 0.
        n.kind = Number::U64;
        n.u = significand;
    } else if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = Number::I64;
        n.i = static_cast<std::int64_t>(0ULL - significand);
    } else {
        // Below the signed 64-bit range: still an integer.
        n.kind = Number::BigInt;
        n.digits = "-" + std::to_string(significand);
    }
    return n;
}

// Each digit past the kept significand adds 1 to the decimal exponent and is otherwise dropped, so
// a fraction or exponent that follows builds an approximate double.
Reader::Number Reader::parse_long_integer(bool positive, std::uint64_t significand, std::size_t start) {
    std::int32_t exponent = 0;
    for (;;) {
        unsigned char c = peek_or_null();
        if (is_digit(c)) {
            eat();
            ++exponent;
        } else if (c == '.') {
            return Number{Number::F64, 0, 0, parse_decimal(positive, significand, exponent), {}};
        } else if (c == 'e' || c == 'E') {
            return Number{Number::F64, 0, 0, parse_exponent(positive, significand, exponent), {}};
        } else {
            // An integer beyond 64 bits. One beyond the range of
            // floating-point numbers is still out of range.
            f64_from_parts(positive, significand, exponent);
            Number n;
            n.kind = Number::BigInt;
            // BigInt keeps the full text from start, sign included. The f64_from_parts call above
            // only serves to raise number out of range when the digits exceed a double's range;
            // its result is discarded.
            n.digits = std::string(s_.substr(start, i_ - start));
            return n;
        }
    }
}

// Each fraction digit lowers the exponent by one: "12.34" gives significand 1234 and exponent -2,
// so the value is 1234 / 1e2 = 12.34.
double Reader::parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before) {
    eat();
    std::int32_t exponent_after = 0;
    for (;;) {
        unsigned char c = peek_or_null();
        if (!is_digit(c)) break;
        std::uint64_t digit = c - '0';
        if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max()))
            return parse_decimal_overflow(positive, significand, exponent_before + exponent_after);
        eat();
        significand = significand * 10 + digit;
        --exponent_after;
    }
    // A '.' with no digit after it gives invalid number when another byte follows, and EOF while
    // parsing a value at the end of the text.
    if (exponent_after == 0) {
        if (peek()) throw peek_error(INVALID_NUMBER);
        throw peek_error(EOF_VALUE);
    }
    std::int32_t exponent = exponent_before + exponent_after;
    unsigned char c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
    return f64_from_parts(positive, significand, exponent);
}

// Fraction digits beyond the u64 significand are consumed without changing the exponent, since
// they fall below the kept digits.
double Reader::parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent) {
    while (is_digit(peek_or_null())) eat();
    unsigned char c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
    return f64_from_parts(positive, significand, exponent);
}

// Consumes the 'e', an optional sign and at least one digit. For "1.5e3", significand 15 and
// starting exponent -1 give a final exponent of 2, so the value is 15 * 1e2 = 1500.
double Reader::parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp) {
    eat();
    bool positive_exp = true;
    unsigned char sign = peek_or_null();
    if (sign == '+') {
        eat();
    } else if (sign == '-') {
        eat();
        positive_exp = false;
    }
    auto next = next_char();
    if (!next) throw error(EOF_VALUE);
    if (!is_digit(*next)) throw error(INVALID_NUMBER);
    std::int32_t exp = *next - '0';
    for (;;) {
        unsigned char c = peek_or_null();
        if (!is_digit(c)) break;
        eat();
        std::int32_t digit = c - '0';
        // The digit has already been consumed when this test runs; parse_exponent_overflow
        // consumes the rest.
        if (overflows(exp, digit, std::numeric_limits<std::int32_t>::max()))
            return parse_exponent_overflow(positive, significand == 0, positive_exp);
        exp = exp * 10 + digit;
    }
    std::int64_t final_exp =
        positive_exp ? static_cast<std::int64_t>(starting_exp) + exp : static_cast<std::int64_t>(starting_exp) - exp;
    // starting_exp plus or minus exp can leave the i32 range, so the sum is formed in i64 and
    // clamped. A clamped value lies far beyond 308 in f64_from_parts either way.
    final_exp = std::clamp<std::int64_t>(final_exp, std::numeric_limits<std::int32_t>::min(),
                                         std::numeric_limits<std::int32_t>::max());
    return f64_from_parts(positive, significand, static_cast<std::int32_t>(final_exp));
}

double Reader::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp) {
    // An exponent too long for i32 gives out of range only when a nonzero significand is raised to
    // a positive power. A negative power or a zero significand gives zero with the number's sign,
    // so "1e-99999999999" reads as 0.0.
    if (!zero_significand && positive_exp) throw error(NUMBER_OUT_OF_RANGE);
    while (is_digit(peek_or_null())) eat();
    return positive ? 0.0 : -0.0;
}

// Exponents from -308 to 308 take one multiply or divide by the table entry. A smaller exponent is
// handled by dividing by 1e308 and adding 308 until the table covers the rest: 1e-400 is 1 /
// 1e308, then / 1e92, which underflows to 0. A positive exponent past 308, or a product that
// becomes infinite such as 2e308, is out of range unless the value is already 0.
double Reader::f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent) {
    const auto& pow10 = pow10_table();
    double f = static_cast<double>(significand);
    for (;;) {
        std::uint64_t mag = exponent < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(exponent))
                                         : static_cast<std::uint64_t>(exponent);
        if (mag < pow10.size()) {
            if (exponent >= 0) {
                f *= pow10[mag];
                if (std::isinf(f)) throw error(NUMBER_OUT_OF_RANGE);
            } else {
                f /= pow10[mag];
            }
            break;
        }
        if (f == 0.0) break;
        if (exponent >= 0) throw error(NUMBER_OUT_OF_RANGE);
        f /= 1e308;
        exponent += 308;
    }
    return positive ? f : -f;
}

// Checks the same syntax as parse_integer without building a value, so a skipped number never
// gives number out of range.
void Reader::ignore_integer() {
    unsigned char c = next_char_or_null();
    if (c == '0') {
        if (is_digit(peek_or_null())) throw peek_error(INVALID_NUMBER);
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek_or_null())) eat();
    } else {
        throw error(INVALID_NUMBER);
    }
    unsigned char p = peek_or_null();
    if (p == '.')
        ignore_decimal();
    else if (p == 'e' || p == 'E')
        ignore_exponent();
}

void Reader::ignore_decimal() {
    eat();
    bool any = false;
    while (is_digit(peek_or_null())) {
        eat();
        any = true;
    }
    if (!any) throw peek_error(INVALID_NUMBER);
    unsigned char p = peek_or_null();
    if (p == 'e' || p == 'E') ignore_exponent();
}

void Reader::ignore_exponent() {
    eat();
    unsigned char p = peek_or_null();
    if (p == '+' || p == '-') eat();
    if (!is_digit(next_char_or_null())) throw error(INVALID_NUMBER);
    while (is_digit(peek_or_null())) eat();
}

// ---- values -------------------------------------------------------------

ReadError Reader::peek_invalid_type(std::string_view expected) {
    // Reads the offending value just far enough to describe it. Literals, numbers and strings are
    // consumed whole, while arrays and objects are only named. A malformed literal or number
    // throws its own error instead. The read_* callers pass the result through fix_position.
    // Reading 42 where a string is wanted gives "invalid type: integer `42`, expected a string".
    std::string found;
    switch (peek_or_null()) {
        case 'n':
            eat();
            parse_ident("ull");
            found = "null";
            break;
        case 't':
            eat();
            parse_ident("rue");
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            parse_ident("alse");
            found = "boolean `false`";
            break;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            bool positive = true;
            if (peek_or_null() == '-') {
                eat();
                positive = false;
            }
            found = parse_integer(positive).describe();
            break;
        }
        case '"':
            eat();
            found = describe_string(parse_str());
            break;
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: return peek_error(EXPECTED_VALUE);
    }
    return custom("invalid type: " + found + ", expected " + std::string(expected));
}

std::string Reader::read_string() {
    auto p = parse_whitespace();
    if (!p) throw peek_error(EOF_VALUE);
    try {
        // Both the type error and any error raised inside parse_str pass through fix_position
        // below.
        if (*p != '"') throw peek_invalid_type("a string");
        eat();
        return parse_str();
    } catch (ReadError& e) {
        fix_position(e);
        throw;
    }
}

OptString Reader::read_opt_string() {
    // A leading n must spell null. Anything else is read as a string, so a number here reports
    // that a string was expected.
    if (parse_whitespace() == 'n') {
        eat();
        parse_ident("ull");
        return std::nullopt;
    }
    return read_string();
}

bool Reader::read_bool() {
    auto p = parse_whitespace();
    if (!p) throw peek_error(EOF_VALUE);
    try {
        if (*p == 't') {
            eat();
            parse_ident("rue");
            return true;
        }
        if (*p == 'f') {
            eat();
            parse_ident("alse");
            return false;
        }
        throw peek_invalid_type("a boolean");
    } catch (ReadError& e) {
        fix_position(e);
        throw;
    }
}

std::uint32_t Reader::read_u32() {
    auto p = parse_whitespace();
    if (!p) throw peek_error(EOF_VALUE);
    try {
        Number n;
        if (*p == '-') {
            eat();
            n = parse_integer(false);
        } else if (is_digit(*p)) {
            n = parse_integer(true);
        } else {
            throw peek_invalid_type("u32");
        }
        switch (n.kind) {
            case Number::U64:
                // 4294967296 gives "invalid value: integer `4294967296`, expected u32", while -0
                // arrives as U64 0 and is accepted.
                if (n.u > std::numeric_limits<std::uint32_t>::max())
                    throw custom("invalid value: " + describe_unsigned(n.u) + ", expected u32");
                return static_cast<std::uint32_t>(n.u);
            case Number::I64:
                if (n.i < 0 || n.i > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
                    throw custom("invalid value: " + describe_signed(n.i) + ", expected u32");
                return static_cast<std::uint32_t>(n.i);
            case Number::BigInt: throw custom("invalid value: " + n.describe() + ", expected u32");
            case Number::F64: break;
        }
        // parse_integer also reads a fraction or exponent, and such a number is the wrong type
        // rather than the wrong value: 1.0 gives "invalid type: floating point `1.0`, expected
        // u32".
        throw custom("invalid type: " + n.describe() + ", expected u32");
    } catch (ReadError& e) {
        fix_position(e);
        throw;
    }
}

// The result is the word's position in words, matched exactly and case-sensitively. An unknown
// word gets a message that lists the allowed ones.
std::size_t Reader::read_variant_identifier(std::span<const char* const> words) {
    auto p = parse_whitespace();
    if (!p) throw peek_error(EOF_VALUE);
    try {
        if (*p != '"') throw peek_invalid_type("variant identifier");
        eat();
        std::string word = parse_str();
        for (std::size_t k = 0; k < words.size(); ++k)
            if (word == words[k]) return k;
        throw custom(unknown_variant_message(word, words));
    } catch (ReadError& e) {
        fix_position(e);
        throw;
    }
}

void Reader::read_unit() {
    auto p = parse_whitespace();
    if (!p) throw peek_error(EOF_VALUE);
    try {
        if (*p != 'n') throw peek_invalid_type("unit");
        eat();
        parse_ident("ull");
    } catch (ReadError& e) {
        fix_position(e);
        throw;
    }
}

// Accepts "w" or {"w": null}. The object form counts as one nesting level, and leave runs on both
// the error path and the success path, so the depth budget stays balanced.
std::size_t Reader::read_enum(std::span<const char* const> words) {
    auto p = parse_whitespace();
    if (!p) throw peek_error(EOF_VALUE);
    if (*p == '"') return read_variant_identifier(words);
    if (*p != '{') throw peek_error(EXPECTED_VALUE);
    enter();
    eat();
    std::size_t index;
    try {
        index = read_variant_identifier(words);
        parse_object_colon();
        read_unit();
    } catch (ReadError&) {
        leave();
        throw;
    }
    leave();
    auto q = parse_whitespace();
    if (q == '}') {
        eat();
        return index;
    }
    // Only '}' may follow the unit, so a second member gives expected value.
    if (q) throw error(EXPECTED_VALUE);
    throw error(EOF_OBJECT);
}

std::vector<std::string> Reader::read_string_list() {
    std::vector<std::string> out;
    // Each element is read with read_string, so an element that is not a string fails with its
    // type error.
    read_seq([&] { out.push_back(read_string()); });
    return out;
}

// A value that no member takes: read for its form only, without a nesting
// limit (a stack of open brackets instead of recursion).
void Reader::ignore_value() {
    // The outer open containers, innermost last, one '[' or '{' byte per level. It replaces
    // recursion, so each level of depth costs one byte.
    std::string stack;
    // The container holding the value about to be read; empty for the top-level value.
    std::optional<char> enclosing;
    for (;;) {
        auto p = parse_whitespace();
        if (!p) throw peek_error(EOF_VALUE);
        // Set only when this step opened a container, whose first element or closing bracket comes
        // next.
        std::optional<char> frame;
        switch (*p) {
            case 'n':
                eat();
                parse_ident("ull");
                break;
            case 't':
                eat();
                parse_ident("rue");
                break;
            case 'f':
                eat();
                parse_ident("alse");
                break;
            case '-':
                eat();
                ignore_integer();
                break;
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': ignore_integer(); break;
            case '"':
                eat();
                ignore_str();
                break;
            case '[':
            case '{':
                // The container that enclosed this one is pushed, so it is resumed when this one
                // closes.
                if (enclosing) stack.push_back(*enclosing);
                enclosing.reset();
                eat();
                frame = static_cast<char>(*p);
                break;
            default: throw peek_error(EXPECTED_VALUE);
        }

        // Right after an opening bracket no comma is allowed; after a finished element, a comma or
        // the matching close must follow.
        bool accept_comma;
        char current;
        if (frame) {
            accept_comma = false;
            current = *frame;
        } else if (enclosing) {
            accept_comma = true;
            current = *enclosing;
            enclosing.reset();
        } else if (!stack.empty()) {
            accept_comma = true;
            current = stack.back();
            stack.pop_back();
        } else {
            return;
        }

        for (;;) {
            auto q = parse_whitespace();
            if (!q) throw peek_error(current == '[' ? EOF_LIST : EOF_OBJECT);
            if (*q == ',' && accept_comma) {
                eat();
                // A comma followed directly by the matching close is a trailing comma, as in [1,].
                if (parse_whitespace() == (current == '[' ? ']' : '}')) throw peek_error(TRAILING_COMMA);
                break;
            }
            // A close that does not match, as in [1}, is neither a comma nor a close and fails
            // with expected `,` or `]`.
            bool closes = (*q == ']' && current == '[') || (*q == '}' && current == '{');
            if (!closes) {
                if (accept_comma)
                    throw peek_error(current == '[' ? EXPECTED_LIST_COMMA_OR_END : EXPECTED_OBJECT_COMMA_OR_END);
                // Just after an opening bracket: break out to read the first element, and in an
                // object its key.
                break;
            }
            eat();
            // Closing the outermost container ends the skip. Otherwise the loop resumes the outer
            // container, which now needs a comma or its own close.
            if (stack.empty()) return;
            current = stack.back();
            stack.pop_back();
            accept_comma = true;
        }

        // Inside an object, each element is a key string and a colon before the value; keys are
        // skipped like any other string.
        if (current == '{') {
            auto q = parse_whitespace();
            if (!q) throw peek_error(EOF_OBJECT);
            if (*q != '"') throw peek_error(KEY_MUST_BE_STRING);
            eat();
            ignore_str();
            auto r = parse_whitespace();
            if (!r) throw peek_error(EOF_OBJECT);
            if (*r != ':') throw peek_error(EXPECTED_COLON);
            eat();
        }
        enclosing = current;
    }
}

// ---- sequences and maps --------------------------------------------------

bool Reader::has_next_element(bool& first) {
    auto p = parse_whitespace();
    if (!p) throw peek_error(EOF_LIST);
    if (*p == ']') return false;
    if (first) {
        first = false;
        return true;
    }
    if (*p != ',') throw peek_error(EXPECTED_LIST_COMMA_OR_END);
    eat();
    auto q = parse_whitespace();
    if (!q) throw peek_error(EOF_VALUE);
    if (*q == ']') throw peek_error(TRAILING_COMMA);
    return true;
}

// Returns the next key, or nothing at a '}', which stays unconsumed. "{,}" fails with key must be
// a string, because the comma arrives where the first key should be.
std::optional<std::string> Reader::next_key(bool& first) {
    auto p = parse_whitespace();
    if (!p) throw peek_error(EOF_OBJECT);
    if (*p == '}') return std::nullopt;
    if (*p == ',' && !first) {
        eat();
        p = parse_whitespace();
    } else if (first) {
        first = false;
    } else {
        throw peek_error(EXPECTED_OBJECT_COMMA_OR_END);
    }
    if (!p) throw peek_error(EOF_VALUE);
    if (*p == '"') {
        eat();
        return parse_str();
    }
    // Reached only after a comma, so this '}' closes something like {"a":1,} and is a trailing
    // comma.
    if (*p == '}') throw peek_error(TRAILING_COMMA);
    throw peek_error(KEY_MUST_BE_STRING);
}

void Reader::parse_object_colon() {
    auto p = parse_whitespace();
    if (!p) throw peek_error(EOF_OBJECT);
    if (*p != ':') throw peek_error(EXPECTED_COLON);
    eat();
}

// Requires the array to end here. A ']' is consumed, a comma before ']' is a trailing comma, and
// anything else, further elements included, is trailing characters.
void Reader::end_seq() {
    auto p = parse_whitespace();
    if (!p) throw peek_error(EOF_LIST);
    if (*p == ']') {
        eat();
        return;
    }
    if (*p == ',') {
        eat();
        if (parse_whitespace() == ']') throw peek_error(TRAILING_COMMA);
        throw peek_error(TRAILING_CHARACTERS);
    }
    throw peek_error(TRAILING_CHARACTERS);
}

// Any comma here is reported as a trailing comma, whatever follows it.
void Reader::end_map() {
    auto p = parse_whitespace();
    if (!p) throw peek_error(EOF_OBJECT);
    if (*p == '}') {
        eat();
        return;
    }
    if (*p == ',') throw peek_error(TRAILING_COMMA);
    throw peek_error(TRAILING_CHARACTERS);
}

// After a failure inside an array or object the reader still looks for its
// end, which moves the position reported for errors raised without one.
void Reader::end_seq_after_error() noexcept {
    // Only ReadError is swallowed, and i_ may have moved past whitespace and the closing bracket.
    try {
        end_seq();
    } catch (const ReadError&) {}
}

void Reader::end_map_after_error() noexcept {
    try {
        end_map();
    } catch (const ReadError&) {}
}

}  // namespace qsp::jsonr
