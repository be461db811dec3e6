/*
 * Checks UTF-8 text, repairs it and trims Unicode white space from its ends. sequence_at is the
 * core: given a byte offset, it returns either the length of one well-formed sequence or the
 * negated length of the bytes to treat as one bad unit. The public functions advance by that
 * length, so the three of them agree on where each sequence starts and ends. decode only ever
 * receives a span that sequence_at has already accepted, and is_white_space then tests the code
 * point it produces.
 */
#include "core/text.h"

#include <cstdint>
#include <optional>

namespace corvalt {
namespace {

// Length of the well-formed sequence at s[i], or the length of its maximal ill-formed
// subpart negated (at least 1).
int sequence_at(std::string_view s, std::size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    unsigned char c = p[i];
    if (c < 0x80) return 1;
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes C0, C1 and F5–FF are never valid and return -1. The narrowed second-byte range
    // rejects overlong forms after E0 and F0, surrogates after ED, and values above U+10FFFF after
    // F4.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    int k = 1;
    // k counts the bytes accepted so far. For "E2 82" at the end of the text, the loop ends with
    // k=2 and the result is -2, covering both bytes. For "E2 41", 0x41 fails at k=1, so the result
    // is -1 and 0x41 is read again as its own sequence.
    for (; k <= need && i + k < s.size(); ++k) {
        unsigned char b = p[i + k];
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    }
    return k == need + 1 ? k : -k;
}

// The span's size selects the bit layout, so s must be exactly one well-formed sequence. For
// example, "C3 A9" gives (0x03<<6)|0x29 = 0xE9.
std::uint32_t decode(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    switch (s.size()) {
        case 1:
            return p[0];
        case 2:
            return (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
        case 3:
            return (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
        default:
            return (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 |
                   (p[3] & 0x3Fu);
    }
}

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        int n = sequence_at(s, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        int n = sequence_at(s, i);
        if (n > 0) {
            // The bytes of a well-formed sequence are copied unchanged, so valid input comes back
            // byte for byte.
            out.append(s.substr(i, static_cast<std::size_t>(n)));
        } else {
            // One U+FFFD, encoded as EF BF BD, is written per bad unit, and the unit's length is
            // then skipped.
            out.append("\xEF\xBF\xBD");
            n = -n;
        }
        i += static_cast<std::size_t>(n);
    }
    return out;
}

std::string_view trim_unicode_space(std::string_view s) {
    // Leading: walk forward sequence by sequence.
    std::size_t start = 0;
    while (start < s.size()) {
        int n = sequence_at(s, start);
        // The scan stops at the first ill-formed or non-space sequence, so nothing after bad bytes
        // is trimmed from the front.
        if (n < 0 || !is_white_space(decode(s.substr(start, static_cast<std::size_t>(n))))) break;
        start += static_cast<std::size_t>(n);
    }
    s.remove_prefix(start);
    // Trailing: step back over continuation bytes to the start of the last sequence.
    while (!s.empty()) {
        std::size_t begin = s.size() - 1;
        // Stepping back over at most three continuation bytes finds the lead byte of the final
        // sequence, because no sequence is longer than four bytes.
        while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 &&
               s.size() - begin < 4)
            --begin;
        int n = sequence_at(s, begin);
        // The lead byte must be well-formed and its sequence must end exactly at the end of the
        // text. Stray continuation bytes fail this check and stop the trim.
        if (n < 0 || begin + static_cast<std::size_t>(n) != s.size() ||
            !is_white_space(decode(s.substr(begin))))
            break;
        s.remove_suffix(s.size() - begin);
    }
    return s;
}

}  // namespace corvalt
