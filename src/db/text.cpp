/*
 * Decodes UTF-8 one code point at a time so that Unicode white space can be skipped, and parses
 * local date-time texts field by field with a small cursor. It also turns a civil date into a day
 * count. parse_time_text checks each field's range as soon as the field is read, but checks the
 * day against its month only at the end, so the error names the first problem met.
 */
#include "db/text.h"

#include <cstdint>

namespace corvalt::db {
namespace {

// Decodes one code point at s[i]; returns its length, or 0 for a malformed sequence.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
    // A lead byte of 10xxxxxx or 11111xxx gives length 0. For "é" (C3 A9): len is 2 and cp starts
    // at 0x03, then becomes (0x03 << 6) | 0x29 = 0xE9.
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80             ? 1
                      : (c & 0xE0) == 0xC0 ? 2
                      : (c & 0xF0) == 0xE0 ? 3
                      : (c & 0xF8) == 0xF0 ? 4
                                           : 0;
    if (len == 0 || i + len > s.size()) return 0;
    cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    return len;
}

bool is_space(std::uint32_t cp) {
    // Exactly the Unicode White_Space set, so no-break and ideographic spaces are skipped too.
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace


namespace {

constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";

struct Scanner {
    std::string_view s;
    std::size_t i = 0;

    void skip_space() {
        while (i < s.size()) {
            std::uint32_t cp = 0;
            std::size_t len = decode(s, i, cp);
            // A malformed byte ends the skip and is left for number or literal to reject as
            // invalid characters.
            if (len == 0 || !is_space(cp)) return;
            i += len;
        }
    }
    // Up to max_digits digits, at least one.
    const char* number(std::size_t max_digits, long long& out) {
        // White space is skipped before every number but not before a literal, so "2024 -01" fails
        // at the blank while "2024- 1" is read.
        skip_space();
        if (i >= s.size()) return kTooShort;
        std::size_t n = 0;
        out = 0;
        // Reading stops after max_digits, so "2024-123-01" takes month 12 and then fails on '3' as
        // invalid characters.
        while (i < s.size() && n < max_digits && s[i] >= '0' && s[i] <= '9') {
            out = out * 10 + (s[i] - '0');
            ++i;
            ++n;
        }
        return n == 0 ? kInvalid : nullptr;
    }
    const char* literal(char c) {
        if (i >= s.size()) return kTooShort;
        if (s[i] != c) return kInvalid;
        ++i;
        return nullptr;
    }
};

bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

tl::expected<LocalFields, std::string> parse_time_text(std::string_view s) {
    Scanner sc{s};
    long long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool negative = false;
    const char* err = nullptr;
    auto fail = [](const char* e) { return tl::unexpected(std::string(e)); };

    sc.skip_space();
    if (sc.i < s.size() && (s[sc.i] == '+' || s[sc.i] == '-')) {
        negative = s[sc.i] == '-';
        ++sc.i;
    }
    // A ten-digit year stops after nine digits and fails on the next one; nine digits always fit
    // in long long before the ±9999 check.
    if ((err = sc.number(9, year))) return fail(err);
    if (negative) year = -year;
    if ((err = sc.literal('-'))) return fail(err);
    if ((err = sc.number(2, month))) return fail(err);
    if (month < 1 || month > 12) return fail(kOutOfRange);
    if ((err = sc.literal('-'))) return fail(err);
    if ((err = sc.number(2, day))) return fail(err);
    if (day < 1 || day > 31) return fail(kOutOfRange);
    sc.skip_space();
    if ((err = sc.number(2, hour))) return fail(err);
    if (hour > 23) return fail(kOutOfRange);
    if ((err = sc.literal(':'))) return fail(err);
    if ((err = sc.number(2, minute))) return fail(err);
    if (minute > 59) return fail(kOutOfRange);
    if ((err = sc.literal(':'))) return fail(err);
    if ((err = sc.number(2, second))) return fail(err);
    if (second > 59) return fail(kOutOfRange);
    if (sc.i != s.size()) return fail(kTooLong);

    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The day is checked against its month only here, so 2023-02-29 is out of range while
    // 2024-02-29 passes.
    int dim = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
    // Beyond what the C library's broken-down time can carry.
    if (day > dim || year < -9999 || year > 9999) return fail(kOutOfRange);
    return LocalFields{static_cast<int>(year), static_cast<int>(month),  static_cast<int>(day),
                       static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second)};
}

long long days_from_civil(long long y, unsigned m, unsigned d) {
    // Counting from March puts the leap day at the end of the year, and era is a floored division
    // by 400, so negative years work. For 2000-03-01: era 5, yoe 0, doy 0, giving 5 × 146097 −
    // 719468 = 11017. 1970-01-01 gives 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace corvalt::db
