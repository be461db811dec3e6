// 128-bit UUIDs as BLE uses them: service and characteristic identifiers, and the
// peripheral identifiers the rest of the application keys everything by. The text form is
// always the 36-character lower-case hyphenated one, so two identifiers compare equal
// exactly when their texts do.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvalt::ble {

class Uuid {
public:
    constexpr Uuid() = default;
    explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // Accepts the hyphenated 8-4-4-4-12 form in either letter case; anything else is none.
    static std::optional<Uuid> parse(std::string_view text);
    // A 16-bit SIG number on the Bluetooth base UUID (0000xxxx-0000-1000-8000-00805f9b34fb).
    static Uuid from_u16(std::uint16_t short_id);

    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    std::string to_string() const;

    auto operator<=>(const Uuid&) const = default;
    bool operator==(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

// Peripherals are identified by a UUID as well (on Linux derived from the device address).
using PeripheralId = Uuid;

}  // namespace corvalt::ble
