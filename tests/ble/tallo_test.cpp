/*
 * Checks the advertisement decoding: the built-in key, decrypting fixed 16-byte blobs into
 * readings, rejecting other lengths, and parsing a key from hex text. It also checks the summary
 * and detail texts built for manufacturer entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_config.h"
#include "tallo/tallo.h"

namespace corvalt::tallo {
namespace {

// Turns each pair of hex digits into one byte. With an odd length the last digit is ignored,
// because the loop needs two characters left.
std::vector<std::uint8_t> hex(std::string_view h) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// Ciphertexts made with the counters' key by an independent AES (python cryptography),
// from the plaintext shown beside each.
struct Vector {
    const char* name;
    const char* cipher;
    AdvReading expected;
};
const Vector kVectors[] = {
    // 01 0a cafe3401 7b00 + 8 zero bytes
    {"type1_fw10", "310fa5a3eb79df5101be1fbb0fc9e60c", {20250314, 123, 0x01, 0x0A}},
    // 02 00 00000000 ffff + 8 x ff
    {"zero_date_max_laps", "564b8be7590649d61faeb85967f0a13f", {0, 65535, 0x02, 0x00}},
    // ab ab ffe0f505 0000 + 0001020304050607
    {"unchecked_date", "8e9dd70e6162ef1ee33bcb32e4de759e", {99999999, 0, 0xAB, 0xAB}},
    // the first plaintext with other reserved bytes: same reading
    {"reserved_ignored", "00f130a767312919e5f008c170db344b", {20250314, 123, 0x01, 0x0A}},
};

TEST(TalloDecode, BuiltInKeyIsTheCountersKey) {
    const AdvKey counters{0x7c, 0x3e, 0x91, 0xa5, 0xd0, 0x4b, 0x68, 0xf2,
                          0xe1, 0x9a, 0x7d, 0x30, 0xc5, 0xb8, 0x4f, 0x6e};
    // The built-in key and the key text from the build configuration must both give the same
    // sixteen bytes.
    EXPECT_EQ(builtin_advertisement_key(), counters);
    EXPECT_EQ(parse_advertisement_key(build::kAdvertisementKey), counters);
}

TEST(TalloDecode, DecryptsVectors) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.name);
        // Each cipher string is 32 hex digits, so the blob is 16 bytes, the only length these
        // tests see decode.
        auto blob = hex(v.cipher);
        auto r = try_parse_encrypted_blob(blob);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, v.expected);
    }
}

TEST(TalloDecode, WrongLengthsGiveNothing) {
    auto blob = hex("310fa5a3eb79df5101be1fbb0fc9e60c");
    std::vector<std::uint8_t> longer = blob;
    longer.push_back(0);
    std::vector<std::uint8_t> shorter(blob.begin(), blob.end() - 1);
    EXPECT_FALSE(try_parse_encrypted_blob(longer).has_value());
    EXPECT_FALSE(try_parse_encrypted_blob(shorter).has_value());
    EXPECT_FALSE(try_parse_encrypted_blob(std::span<const std::uint8_t>{}).has_value());
}

TEST(TalloDecode, AnotherKeyStillDecodesToSomething) {
    auto blob = hex("310fa5a3eb79df5101be1fbb0fc9e60c");
    AdvKey zero{};
    // With another key the same blob still yields a reading, only a different one, so getting a
    // result does not show that the key matched.
    auto r = try_parse_encrypted_blob(blob, zero);
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(*r, (AdvReading{20250314, 123, 1, 10}));
}

TEST(TalloDecode, KeyParsing) {
    // Hex digits are accepted in either case. Exactly 32 digits are needed, so 31 digits or one
    // non-hex digit gives nothing.
    EXPECT_EQ(parse_advertisement_key("000102030405060708090A0b0C0d0E0f"),
              (AdvKey{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_FALSE(parse_advertisement_key("7c3e91a5d04b68f2e19a7d30c5b84f6").has_value());
    EXPECT_FALSE(parse_advertisement_key("7c3e91a5d04b68f2e19a7d30c5b84f6g").has_value());
    EXPECT_FALSE(parse_advertisement_key("").has_value());
}

TEST(TalloFormat, SummaryTexts) {
    struct Case {
        AdvReading r;
        std::optional<std::uint16_t> inc;
        const char* text;
    };
    const Case cases[] = {
        {{20250314, 123, 1, 10}, 5, "类型=0x01 固件=0x0A 日期=20250314 当天圈数=123 广播增量=5"},
        {{20250314, 123, 1, 10}, std::nullopt,
         "类型=0x01 固件=0x0A 日期=20250314 当天圈数=123 广播增量=—"},
        {{0, 65535, 2, 0}, 0, "类型=0x02 固件=0x00 日期=0 当天圈数=65535 广播增量=0"},
        {{99999999, 7, 0xFF, 0xAB}, 65535,
         "类型=0xFF 固件=0xAB 日期=99999999 当天圈数=7 广播增量=65535"},
    };
    // Type and firmware print as 0x with two uppercase hex digits, date and laps in decimal, and a
    // missing increment as an em dash.
    for (const auto& c : cases) EXPECT_EQ(format_parsed_adv(c.r, c.inc), c.text);
}

TEST(TalloFormat, EntryDetails) {
    // Company ids print as 0x with four uppercase hex digits, followed by the payload length in
    // bytes. The Tallo forms put the short-payload text or the given detail after a bar.
    EXPECT_EQ(other_company_detail(0x004C, 25), "mfg CID 0x004C (25 bytes, 非 Tallo)");
    EXPECT_EQ(other_company_detail(0xFFFF, 0), "mfg CID 0xFFFF (0 bytes, 非 Tallo)");
    EXPECT_EQ(tallo_short_detail(kTalloCompanyId, 12), "Tallo CID 0x07D7 | 载荷过短 (12 bytes)");
    EXPECT_EQ(tallo_short_detail(kTalloCompanyId, 0), "Tallo CID 0x07D7 | 载荷过短 (0 bytes)");
    EXPECT_EQ(tallo_entry_detail(kTalloCompanyId, "x"), "Tallo CID 0x07D7 | x");
}

}  // namespace
}  // namespace corvalt::tallo
