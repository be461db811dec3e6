#include "assets/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace corvalt::assets {
namespace {

namespace fs = std::filesystem;

// Turns decoded bytes into a string so EXPECT_EQ can compare them with file contents and print
// them.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// size starts as the encoder's worst-case bound and is rewritten to the real compressed length, so
// out is then shrunk to fit. Quality 5 with the default window; a failed encode is a test failure,
// not an exception.
std::vector<std::uint8_t> brotli(std::string_view data) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                      out.data()));
    out.resize(size);
    return out;
}

// The directory whose files the embedded table must mirror, as the first test checks.
const fs::path kFixture = ASSET_FIXTURE_DIR;

TEST(PackedTable, HoldsEveryFixtureFileUnderItsKeyAndRoundTrips) {
    const AssetTable& table = embedded_assets();
    std::set<std::string> expected_keys;
    // Each key is the path relative to the fixture, with '/' separators and a leading '/'; for
    // example images/badge.js gives "/images/badge.js".
    for (const auto& e : fs::recursive_directory_iterator(kFixture)) {
        if (!e.is_regular_file()) continue;
        std::string key = "/" + e.path().lexically_relative(kFixture).generic_string();
        expected_keys.insert(key);
        auto bytes = table.lookup(key);
        ASSERT_TRUE(bytes.has_value()) << key;
        EXPECT_EQ(text_of(*bytes), file_bytes(e.path())) << key;
    }
    // Comparing the two key sets also catches extra entries in the table, not only missing ones.
    std::set<std::string> keys;
    for (const AssetEntry& entry : table.entries()) keys.emplace(entry.key);
    EXPECT_EQ(keys, expected_keys);
}

TEST(PackedTable, KeysMatchExactly) {
    const AssetTable& table = embedded_assets();
    // lookup matches only exact keys: wrong case, no leading slash, a trailing space, a missing
    // extension, a doubled slash and the empty key all miss.
    for (const char* key : {"/SHOP.JS", "shop.js", "/shop.js ", "/shop", "//shop.js", ""})
        EXPECT_FALSE(table.lookup(key).has_value()) << key;
}

TEST(PackedTable, ScriptHashesNameEveryJsFileByItsSha256) {
    // Digests computed independently (sha256 | base64) from the fixture files.
    auto hashes = embedded_script_hashes();
    // Only .js files get a script hash, including badge.js even though its bytes are a picture.
    // For this fixture the page hash list must be empty.
    std::vector<std::string> got(hashes.begin(), hashes.end());
    std::vector<std::string> expected = {
        "'sha256-OpcaRL1nB4a8k1+C+c8V38/pbszuDOtxwBQS1B1K9N0='",  // /images/badge.js
        "'sha256-JKs5yAoJ2qyMOktiv2gxMX2BCLqoqbwEyY1EW8Ez2us='",  // /shop.js
    };
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(embedded_page_hashes().empty());
}

struct ServeCase {
    const char* request;
    const char* served_file;  // fixture file whose bytes are served
    const char* mime;
};

// "" and "/" serve index.html, a path without .html or with a trailing slash finds the page, and a
// directory name finds its index.html. Percent escapes, including %2F, are decoded before lookup,
// and raw UTF-8 matches too. "/shop.js/" loses its slash. Unknown names, "/../shop.css", wrong
// case and bad escapes fall back to index.html.
TEST(ResolveAsset, RequestPathsTable) {
    const ServeCase cases[] = {
        {"/index.html", "index.html", "text/html"},
        {"/", "index.html", "text/html"},
        {"", "index.html", "text/html"},
        {"/shop", "shop.html", "text/html"},
        {"/shop/", "shop.html", "text/html"},
        {"/shop.html", "shop.html", "text/html"},
        {"/shop%2Ehtml", "shop.html", "text/html"},
        {"/shop%2ehtml", "shop.html", "text/html"},
        {"/shop.js", "shop.js", "text/javascript"},
        {"/shop.css", "shop.css", "text/css"},
        {"/favicon.svg", "favicon.svg", "image/svg+xml"},
        // Sniffing is judged on the bytes: a picture misnamed .js is a picture.
        {"/images/badge.js", "images/badge.js", "image/png"},
        {"/images%2Fbadge.js", "images/badge.js", "image/png"},
        {"/docs", "docs/index.html", "text/html"},
        {"/docs/", "docs/index.html", "text/html"},
        {"/data%20file.json", "data file.json", "application/json"},
        {"/caf%C3%A9.css", "caf\xC3\xA9.css", "text/css"},
        {"/caf\xC3\xA9.css", "caf\xC3\xA9.css", "text/css"},
        // Names that are no asset get the interface page, typed by its content.
        {"/missing.js", "index.html", "text/html"},
        {"/assets/app-1234.css", "index.html", "text/html"},
        {"/shop.js/", "shop.js", "text/javascript"},
        {"/../shop.css", "index.html", "text/html"},
        {"/SHOP.JS", "index.html", "text/html"},
        {"/%E2%82%AC", "index.html", "text/html"},
        {"/%ff%fe", "index.html", "text/html"},
    };
    for (const auto& c : cases) {
        // Labels each failure with its request path.
        SCOPED_TRACE(c.request);
        auto served = resolve_asset(embedded_assets(), c.request);
        ASSERT_TRUE(served.has_value()) << served.error();
        EXPECT_EQ(text_of(served->bytes), file_bytes(kFixture / c.served_file));
        EXPECT_EQ(served->mime, c.mime);
    }
}

// The stored page has ill-formed UTF-8. The expected text shows each bad spot replaced by the
// replacement character, and the type is still text/html.
TEST(ResolveAsset, PageWithIllFormedUtf8IsServedWithReplacementCharacters) {
    auto served = resolve_asset(embedded_assets(), "/broken.html");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(text_of(served->bytes),
              "<html><body>caf\xEF\xBF\xBD \xEF\xBF\xBD ok</body></html>\n");
    EXPECT_EQ(served->mime, "text/html");
}

// With no /index.html in the table, an unknown path becomes an error naming the decoded key
// without its leading slash. "/" asks for index.html, %2F decodes to '/', and %ff becomes a
// replacement character.
TEST(ResolveAsset, WithoutIndexPageAnUnknownPathIsNotFound) {
    const auto css = brotli("body{}");
    const AssetEntry entries[] = {{"/a.css", css}};
    AssetTable table{entries};
    struct Case {
        const char* request;
        const char* error;
    } cases[] = {
        {"/missing.js", "asset not found: missing.js"},
        {"/", "asset not found: index.html"},
        {"/a%2Fb/", "asset not found: a/b"},
        {"/x%ffy", "asset not found: x\xEF\xBF\xBDy"},
    };
    for (const auto& c : cases) {
        auto served = resolve_asset(table, c.request);
        ASSERT_FALSE(served.has_value()) << c.request;
        EXPECT_EQ(served.error(), c.error);
    }
    auto found = resolve_asset(table, "/a.css");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->mime, "text/css");
}

// A corrupt stored stream counts as a missing asset, so the request for bad.css falls through to
// index.html and is typed as HTML.
TEST(ResolveAsset, FallsThroughToTheNextCandidateWhenAStreamIsCorrupt) {
    const auto page = brotli("<!DOCTYPE html><p>home</p>");
    const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
    const AssetEntry entries[] = {{"/index.html", page}, {"/bad.css", garbage}};
    AssetTable table{entries};
    auto served = resolve_asset(table, "/bad.css");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(text_of(served->bytes), "<!DOCTYPE html><p>home</p>");
    EXPECT_EQ(served->mime, "text/html");
}

// Cutting the stream in half, adding a byte after a complete stream, random bytes and an empty
// span must each give no asset, while the untouched stream decodes to the full text.
TEST(AssetTable, CorruptStreamsYieldNoAsset) {
    const std::string text(5000, 'x');
    const auto good = brotli(text + "tail");
    std::vector<std::uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
    std::vector<std::uint8_t> trailing = good;
    trailing.push_back(0x00);
    const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
    const AssetEntry entries[] = {{"/good", good},
                                  {"/truncated", truncated},
                                  {"/trailing", trailing},
                                  {"/garbage", garbage},
                                  {"/empty", std::span<const std::uint8_t>()}};
    AssetTable table{entries};
    auto ok = table.lookup("/good");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(text_of(*ok), text + "tail");
    for (const char* key : {"/truncated", "/trailing", "/garbage", "/empty"})
        EXPECT_FALSE(table.lookup(key).has_value()) << key;
}

// 3 MiB that is almost all 'a' compresses to a small stream, so the decoded output must grow far
// past the stored size.
TEST(AssetTable, LargeOutputGrowsPastTheInitialBuffer) {
    // Highly repetitive data expands far beyond the stored size.
    std::string big(3 * 1024 * 1024, 'a');
    // Every 4096th byte varies: 4096 % 7 is 1, so i % 7 steps 0, 1, 2..., giving 'b' at i = 0 and
    // 'c' at i = 4096, cycling through 'b' to 'h'.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('b' + i % 7);
    const auto stored = brotli(big);
    const AssetEntry entries[] = {{"/big.txt", stored}};
    AssetTable table{entries};
    auto bytes = table.lookup("/big.txt");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(text_of(*bytes), big);
}

struct MimeCase {
    const char* path;
    std::string bytes;
    const char* mime;
};

// Byte signatures win over the extension, so a PNG named a.js is image/png, but .svg is never
// sniffed. Content that looks like HTML after leading whitespace comes next, and an unknown tag
// such as <bold> does not count. Then the extension is matched regardless of case. Otherwise the
// type is text/html, including names with no extension or a dot only in a directory name. The tar
// signature sits at offset 257, and "BM" is not taken as a picture.
TEST(AssetMimeType, SignaturesThenExtensionThenHtml) {
    using namespace std::string_literals;
    const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
    const MimeCase cases[] = {
        {"a.js", png, "image/png"},
        {"a.svg", png, "image/svg+xml"},  // never sniffed
        {"a.svg", "<!DOCTYPE html><p>", "image/svg+xml"},
        {"a.css", "\xff\xd8\xff\xe0 JFIF"s, "image/jpeg"},
        {"a.css", "GIF89a....", "image/gif"},
        {"a.css", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        {"a.bin", "wOF2\0\1\0\0"s, "font/woff2"},
        {"a.bin", "wOFF\0\1\0\0"s, "font/woff"},
        {"a.bin", "PK\x03\x04rest"s, "application/zip"},
        {"a.bin", "\x1f\x8b\x08\0"s, "application/gzip"},
        {"a.txt", "%PDF-1.7\n", "application/pdf"},
        {"a.js", "\xfd\x37zXZ\0\0"s, "application/x-xz"},
        {"a.js", "\0asm\1\0\0\0"s, "application/wasm"},
        {"a.js", std::string(257, '\0') + "ustar\0", "application/x-tar"},
        {"a.js", "  \n<html><body>", "text/html"},
        {"a.js", "<!-- note -->", "text/html"},
        {"a.js", "<Script>x</Script>", "text/html"},
        {"a.js", "<bold>not a tag we know", "text/javascript"},
        {"a.js", "const x = 1;", "text/javascript"},
        {"a.JS", "const x = 1;", "text/javascript"},
        {"a.css", "body{}", "text/css"},
        {"a.ico", "not an icon", "image/vnd.microsoft.icon"},
        {"a.json", "{}", "application/json"},
        {"a.html", "plain words", "text/html"},
        {"shop", "plain words", "text/html"},
        {"a.unknown", "plain words", "text/html"},
        {"dir.v2/readme", "plain words", "text/html"},
        {"a.css", "BM not a bitmap", "text/css"},
    };
    for (const auto& c : cases) {
        // Views the string's own bytes, so the NULs inside the s-suffixed literals are kept.
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                            c.bytes.size());
        EXPECT_EQ(asset_mime_type(c.path, bytes), c.mime) << c.path << " " << c.bytes;
    }
}

// Each %XX pair becomes one byte, with hex digits in either case. Decoded bytes that are not valid
// UTF-8 become a replacement character, one per bad sequence, as "%E2%82" shows. A '%' not
// followed by two hex digits stays literal, so "%%41" gives "%A" and "100%" is kept. "%00" yields
// a NUL byte.
TEST(PercentDecodeLossy, DecodesPairsAndKeepsStrayPercents) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"shop%2Ehtml", "shop.html"},
        {"a%20b", "a b"},
        {"%E2%82%AC", "\xE2\x82\xAC"},
        {"%e2%82%ac", "\xE2\x82\xAC"},
        {"%E2%82", R},
        {"%FFx", R + "x"},
        {"100%", "100%"},
        {"%2", "%2"},
        {"%zz", "%zz"},
        {"%%41", "%A"},
        {"%00", std::string(1, '\0')},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvalt::assets
