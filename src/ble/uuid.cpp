/*
 * Converts between the 16 bytes of a Uuid and its 36-character text. parse reads two hex digits
 * per byte and skips the four hyphen positions. to_string writes the bytes back in lower case,
 * with a hyphen before bytes 4, 6, 8 and 10.
 */
#include "ble/uuid.h"

namespace corvalt::ble {

namespace {
// Value of one hex digit in either case, or -1, which parse treats as a rejection.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        // Positions 8, 13, 18 and 23 must hold hyphens, and every other pair of characters gives
        // one byte, so 32 digits fill the 16 bytes.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return Uuid(out);
}

Uuid Uuid::from_u16(std::uint16_t short_id) {
    // short_id goes big-endian into bytes 2 and 3, so 0xFFE1 becomes
    // 0000ffe1-0000-1000-8000-00805f9b34fb.
    return Uuid({0x00, 0x00, static_cast<std::uint8_t>(short_id >> 8),
                 static_cast<std::uint8_t>(short_id & 0xFF), 0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb});
}

std::string Uuid::to_string() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[bytes_[i] >> 4]);
        out.push_back(kDigits[bytes_[i] & 0x0F]);
    }
    return out;
}

}  // namespace corvalt::ble
