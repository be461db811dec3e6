// Fuzzes the advertisement decoder with what a radio can deliver: any company identifier
// (the first two bytes, little-endian) and any payload (the rest). Besides not crashing it
// holds the decoder to its contract: a reading exactly for one block, the fields of a block
// that this target enciphers itself with the counters' key, and the trace texts of each
// kind of entry.
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tallo/tallo.h"

namespace {

using corvalt::tallo::AdvReading;
namespace tallo = corvalt::tallo;

void require(bool condition) {
    if (!condition) std::abort();
}

// The block the counters would send for this plaintext.
std::optional<std::array<std::uint8_t, 16>> encipher(const std::uint8_t* plain) {
    std::array<std::uint8_t, 16> out{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return std::nullopt;
    int n = 0;
    const bool ok =
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                           tallo::builtin_advertisement_key().data(), nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_EncryptUpdate(ctx, out.data(), &n, plain, 16) == 1 && n == 16;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return out;
}

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto company = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
    const std::span<const std::uint8_t> payload(data + 2, size - 2);

    // Whole payloads: a reading exactly when it is one block.
    const auto whole = tallo::try_parse_encrypted_blob(payload);
    require(whole.has_value() == (payload.size() == tallo::kTalloBlockSize));

    // The entry as the scan loop classifies it.
    if (company != tallo::kTalloCompanyId) {
        require(starts_with(tallo::other_company_detail(company, payload.size()), "mfg CID 0x"));
    } else if (payload.size() < tallo::kTalloBlockSize) {
        require(starts_with(tallo::tallo_short_detail(company, payload.size()),
                            "Tallo CID 0x07D7 | "));
    } else {
        const auto reading = tallo::try_parse_encrypted_blob(payload.first(16));
        require(reading.has_value());
        const std::optional<std::uint16_t> increment =
            payload.size() > 17 ? std::optional<std::uint16_t>(payload[16] | (payload[17] << 8))
                                : std::nullopt;
        const std::string summary = tallo::format_parsed_adv(*reading, increment);
        require(starts_with(summary, "类型=0x"));
        require(starts_with(tallo::tallo_entry_detail(company, summary),
                            "Tallo CID 0x07D7 | 类型=0x"));
    }

    // The payload's first block read as plaintext: enciphered with the key, it must decode
    // to exactly its fields, whatever the reserved bytes hold.
    if (payload.size() >= 16) {
        const std::uint8_t* p = payload.data();
        if (auto block = encipher(p)) {
            const auto reading = tallo::try_parse_encrypted_blob(*block);
            require(reading.has_value());
            const AdvReading expected{
                static_cast<std::uint32_t>(p[2] | (p[3] << 8) | (p[4] << 16) |
                                           (static_cast<std::uint32_t>(p[5]) << 24)),
                static_cast<std::uint16_t>(p[6] | (p[7] << 8)), p[0], p[1]};
            require(*reading == expected);
        }
    }
    return 0;
}
