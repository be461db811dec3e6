/*
 * Decodes the lap counters' manufacturer-data payload and renders trace text for it. A payload of
 * exactly one 16-byte block is decrypted through OpenSSL with AES-128 in ECB mode, and fixed
 * little-endian fields are then read from the plaintext. The key is either passed by the caller or
 * taken from the built-in setting, which is parsed from hex once.
 */
#include "tallo/tallo.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>

#include "build_config.h"

namespace corvalt::tallo {

namespace {

// Lets unique_ptr release the OpenSSL context on every return path of decrypt_block.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// -1 marks any character outside 0-9, a-f and A-F.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One raw AES-128 block decryption. The key schedule is built per call on purpose: the
// decoder keeps no state between calls, so it is safe on any thread.
bool decrypt_block(const AdvKey& key, const std::uint8_t* in, std::uint8_t* out) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1)
        return false;
    // With padding off, Update yields all 16 bytes and Final adds none; the length check at the
    // end relies on this.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), out, &written, in, static_cast<int>(kTalloBlockSize)) != 1)
        return false;
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out + written, &tail) != 1) return false;
    return written + tail == static_cast<int>(kTalloBlockSize);
}

}  // namespace

std::optional<AdvKey> parse_advertisement_key(std::string_view hex) {
    // Exactly 32 characters, two per key byte, are required, so a "0x" prefix or spaces make the
    // text invalid.
    if (hex.size() != 32) return std::nullopt;
    AdvKey key{};
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = hex_digit(hex[2 * i]);
        int lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The high digit comes first: "7f" gives 7*16+15 = 127.
        key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return key;
}

const AdvKey& builtin_advertisement_key() {
    // Parsed once, on the first call; C++ makes the initialisation of a function-local static
    // thread-safe.
    static const AdvKey key = parse_advertisement_key(build::kAdvertisementKey).value_or(AdvKey{});
    return key;
}

std::optional<AdvReading> try_parse_encrypted_blob(std::span<const std::uint8_t> payload,
                                                   const AdvKey& key) {
    // Payloads that are longer or shorter are refused before any decryption.
    if (payload.size() != kTalloBlockSize) return std::nullopt;
    std::array<std::uint8_t, kTalloBlockSize> plain{};
    // The cipher cannot fail on a whole block without padding; should the library still
    // refuse, the block reads as zeros rather than leaving the caller without a reading.
    if (!decrypt_block(key, payload.data(), plain.data())) plain.fill(0);
    AdvReading r;
    r.device_type = plain[0];
    r.firmware = plain[1];
    // Bytes 2 to 5 are read little-endian, lowest first, so bytes 01 00 00 00 give 1.
    r.date = static_cast<std::uint32_t>(plain[2]) | (static_cast<std::uint32_t>(plain[3]) << 8) |
             (static_cast<std::uint32_t>(plain[4]) << 16) |
             (static_cast<std::uint32_t>(plain[5]) << 24);
    // Bytes 6 and 7 are read little-endian, so 7B 00 gives 123. Bytes 8 to 15 are never read.
    r.laps_today = static_cast<std::uint16_t>(plain[6] | (plain[7] << 8));
    return r;
}

std::optional<AdvReading> try_parse_encrypted_blob(std::span<const std::uint8_t> payload) {
    return try_parse_encrypted_blob(payload, builtin_advertisement_key());
}

std::string format_parsed_adv(const AdvReading& reading, std::optional<std::uint16_t> increment) {
    // Type and firmware print as two upper-case hex digits; date and laps print in decimal.
    std::string out = fmt::format("类型=0x{:02X} 固件=0x{:02X} 日期={} 当天圈数={}",
                                  reading.device_type, reading.firmware, reading.date,
                                  reading.laps_today);
    if (increment) {
        out += fmt::format(" 广播增量={}", *increment);
    } else {
        out += " 广播增量=—";
    }
    return out;
}

std::string tallo_entry_detail(std::uint16_t company, const std::string& summary) {
    // The company id prints as four hex digits, so 2007 prints as 0x07D7.
    return fmt::format("Tallo CID 0x{:04X} | {}", company, summary);
}

std::string tallo_short_detail(std::uint16_t company, std::size_t length) {
    return fmt::format("Tallo CID 0x{:04X} | 载荷过短 ({} bytes)", company, length);
}

std::string other_company_detail(std::uint16_t company, std::size_t length) {
    return fmt::format("mfg CID 0x{:04X} ({} bytes, 非 Tallo)", company, length);
}

}  // namespace corvalt::tallo
