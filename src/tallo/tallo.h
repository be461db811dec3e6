// The lap counters' advertisement: one AES-128 block under company identifier 0x07D7 in
// the manufacturer data. Decoding is a pure function of the payload and the key; the key
// is a secret of the product and is never written to any log or trace.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvalt::tallo {

inline constexpr std::uint16_t kTalloCompanyId = 0x07D7;
inline constexpr std::size_t kTalloBlockSize = 16;

struct AdvReading {
    std::uint32_t date = 0;  // yyyymmdd as a decimal number, unchecked
    std::uint16_t laps_today = 0;
    std::uint8_t device_type = 0;
    std::uint8_t firmware = 0;

    bool operator==(const AdvReading&) const = default;
};

using AdvKey = std::array<std::uint8_t, 16>;

// 32 hex digits (either case); none for anything else.
std::optional<AdvKey> parse_advertisement_key(std::string_view hex);
// The built-in key (setting `advertisement_key`). A malformed setting is a build error
// caught by the tests; at run time it falls back to all zeros so decoding stays total.
const AdvKey& builtin_advertisement_key();

// None unless the slice is exactly one block; otherwise decrypts it and reads the fields.
std::optional<AdvReading> try_parse_encrypted_blob(std::span<const std::uint8_t> payload,
                                                   const AdvKey& key);
std::optional<AdvReading> try_parse_encrypted_blob(std::span<const std::uint8_t> payload);

// "类型=0x01 固件=0x0A 日期=20250314 当天圈数=123 广播增量=5" (or "广播增量=—").
std::string format_parsed_adv(const AdvReading& reading, std::optional<std::uint16_t> increment);

// Trace details of one manufacturer-data entry, by its kind.
std::string tallo_entry_detail(std::uint16_t company, const std::string& summary);
std::string tallo_short_detail(std::uint16_t company, std::size_t length);
std::string other_company_detail(std::uint16_t company, std::size_t length);

}  // namespace corvalt::tallo
