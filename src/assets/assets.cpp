// Decompression of the embedded table and the serving rules of the application scheme.
#include "assets/assets.h"

#include "core/text.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace corvalt::assets {
namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Decodes one whole Brotli entry into memory, or returns nullopt for a stream that is corrupt,
// truncated or followed by extra bytes.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> in) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) return std::nullopt;

    // For a 1000-byte entry the buffer starts at 4096 bytes; if that entry decodes to 20000 bytes
    // it grows 4096, 8192, 16384, 32768 and is then cut back to 20000.
    std::vector<std::uint8_t> out;
    // Text compresses several times over; start well above the stored size so the
    // interface page needs only a few regrowths.
    out.resize(std::max<std::size_t>(in.size() * 4, 4096));
    std::size_t produced = 0;
    const std::uint8_t* next_in = in.data();
    std::size_t avail_in = in.size();
    for (;;) {
        // Both output pointers are recomputed each round because resizing out can move its
        // storage.
        std::uint8_t* next_out = out.data() + produced;
        std::size_t avail_out = out.size() - produced;
        auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                                    &next_out, nullptr);
        // The decoder advances next_out itself, so deriving produced from it keeps the count right
        // across regrowths.
        produced = static_cast<std::size_t>(next_out - out.data());
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the entry is not what was stored.
                if (avail_in != 0) return std::nullopt;
                out.resize(produced);
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                // Doubling keeps the number of passes logarithmic in the output size.
                out.resize(out.size() * 2);
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated stream
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

// Value of one hexadecimal digit in either case, or -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix,
                 std::size_t offset = 0) {
    // A span too short for the prefix at that offset is no match, so short files are never read
    // out of range.
    if (bytes.size() < offset + prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), bytes.begin() + offset,
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// The HTML signatures of the WHATWG sniffing rules: after leading white space, one of these
// tags (letters compared case-insensitively) followed by a blank or ">".
bool looks_like_html(std::span<const std::uint8_t> bytes) {
    static constexpr std::array<std::string_view, 17> kTags = {"<!DOCTYPE HTML",
                                                               "<HTML",
                                                               "<HEAD",
                                                               "<SCRIPT",
                                                               "<IFRAME",
                                                               "<H1",
                                                               "<DIV",
                                                               "<FONT",
                                                               "<TABLE",
                                                               "<A",
                                                               "<STYLE",
                                                               "<TITLE",
                                                               "<B",
                                                               "<BODY",
                                                               "<BR",
                                                               "<P",
                                                               "<!--"};
    // Leading white space is skipped, as the sniffing rules allow.
    std::size_t i = 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' ||
                                bytes[i] == '\r' || bytes[i] == '\f'))
        ++i;
    // Tags are tried in table order and match only when a blank or ">" follows, so "<BODY>" fails
    // as "<B" (next byte "O") and then matches as "<BODY".
    for (std::string_view tag : kTags) {
        // One byte past the tag must exist to serve as the terminator, so a body ending right
        // after the tag does not match.
        if (bytes.size() < i + tag.size() + 1) continue;
        bool same = true;
        for (std::size_t k = 0; k < tag.size() && same; ++k)
            same = std::toupper(bytes[i + k]) == static_cast<unsigned char>(tag[k]);
        if (!same) continue;
        std::uint8_t end = bytes[i + tag.size()];
        if (end == ' ' || end == '>') return true;
    }
    return false;
}

// Pictures, fonts, archives and documents recognised by their first bytes.
std::optional<std::string> sniff_signature(std::span<const std::uint8_t> b) {
    using namespace std::string_view_literals;
    struct Magic {
        std::string_view bytes;
        std::size_t offset;
        const char* mime;
    };
    static const Magic kMagic[] = {
        {"\x89PNG\r\n\x1a\n"sv, 0, "image/png"},
        {"\xff\xd8\xff"sv, 0, "image/jpeg"},
        {"GIF87a"sv, 0, "image/gif"},
        {"GIF89a"sv, 0, "image/gif"},
        {"\x00\x00\x01\x00"sv, 0, "image/vnd.microsoft.icon"},
        {"II*\x00"sv, 0, "image/tiff"},
        {"MM\x00*"sv, 0, "image/tiff"},
        {"wOFF"sv, 0, "font/woff"},
        {"wOF2"sv, 0, "font/woff2"},
        {"\x00\x01\x00\x00\x00"sv, 0, "font/ttf"},
        {"OTTO"sv, 0, "font/otf"},
        {"PK\x03\x04"sv, 0, "application/zip"},
        {"\x1f\x8b"sv, 0, "application/gzip"},
        {"BZh"sv, 0, "application/x-bzip2"},
        {"7z\xbc\xaf\x27\x1c"sv, 0, "application/x-7z-compressed"},
        {"\xfd\x37zXZ\x00"sv, 0, "application/x-xz"},
        {"Rar!\x1a\x07"sv, 0, "application/vnd.rar"},
        {"ustar"sv, 257, "application/x-tar"},
        {"\x00\x61\x73\x6d"sv, 0, "application/wasm"},
        {"%PDF-"sv, 0, "application/pdf"},
        {"{\\rtf"sv, 0, "application/rtf"},
    };
    // The fixed table is tried first, in order, and the first match wins.
    for (const Magic& m : kMagic)
        if (starts_with(b, m.bytes, m.offset)) return std::string(m.mime);
    // WebP and AVIF need two checks at different offsets, so they sit outside the table.
    if (starts_with(b, "RIFF") && starts_with(b, "WEBP", 8)) return std::string("image/webp");
    if (starts_with(b, "ftyp", 4) && (starts_with(b, "avif", 8) || starts_with(b, "avis", 8)))
        return std::string("image/avif");
    // "BM" alone is too weak a signature for text files; also require the reserved
    // header fields of a bitmap to be zero.
    if (b.size() >= 14 && starts_with(b, "BM") && b[6] == 0 && b[7] == 0 && b[8] == 0 && b[9] == 0)
        return std::string("image/bmp");
    // HTML is tried last, after every binary signature.
    if (looks_like_html(b)) return std::string("text/html");
    return std::nullopt;
}

// Takes the text after the last dot of the last path segment, lower-cased: "img/Logo.PNG" gives
// "png", while "a.b/c" and "noext" give an empty string.
std::string lower_extension(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

const char* mime_from_extension(std::string_view path) {
    struct Ext {
        std::string_view ext;
        const char* mime;
    };
    static constexpr Ext kTypes[] = {
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"txt", "text/plain"},
        {"csv", "text/csv"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"wasm", "application/wasm"},
    };
    std::string ext = lower_extension(path);
    for (const Ext& e : kTypes)
        if (e.ext == ext) return e.mime;
    // Anything unlisted, or with no extension, is served as HTML.
    return "text/html";
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// The table refers to the entries without copying them, so they must outlive it; index_ maps each
// key to its position.
AssetTable::AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {
    index_.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) index_.emplace(entries[i].key, i);
}

// Each call decompresses afresh; nothing is cached, so repeated lookups pay the cost each time.
std::optional<std::vector<std::uint8_t>> AssetTable::lookup(std::string_view key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return brotli_decompress(entries_[it->second].brotli);
}


// Decodes %XX escapes in either hex case, while a "%" without two hex digits after it stays as
// typed, so "a%20b%zz" gives "a b%zz"; the result then goes through utf8_lossy, so escapes forming
// ill-formed UTF-8 are replaced.
std::string percent_decode_lossy(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    return utf8_lossy(bytes);
}

std::string asset_mime_type(std::string_view path, std::span<const std::uint8_t> bytes) {
    // SVG skips sniffing because it is text, and one opening with a "<!--" comment would otherwise
    // be taken for HTML.
    if (!ends_with(path, ".svg")) {
        if (auto sniffed = sniff_signature(bytes)) return *sniffed;
    }
    return mime_from_extension(path);
}

tl::expected<ServedAsset, std::string> resolve_asset(const AssetTable& table,
                                                     std::string_view request_path) {
    // Only one trailing slash is removed, so "docs/" looks up the same keys as "docs".
    if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
    std::string path = percent_decode_lossy(request_path);
    // An empty path, as "/" becomes once its slash is removed, means the start page.
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }

    // Tried in order: the exact file, the same name with ".html", the folder's index page, then
    // the root index page, so an unknown path such as "settings/profile" still serves /index.html
    // and the error is returned only when even that is absent.
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                      "/index.html"};
    for (const std::string& key : candidates) {
        auto bytes = table.lookup(key);
        if (!bytes) continue;
        ServedAsset served;
        // The type comes from the requested path, not the key that matched, so "docs" served from
        // "/docs.html" has no extension and is typed by sniffing or falls back to text/html.
        served.mime = asset_mime_type(path, *bytes);
        if (ends_with(key, ".html")) {
            // Pages are handled as text: a stray ill-formed sequence is replaced rather than
            // handed to the web view; a well-formed page comes out byte for byte.
            std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            std::string text = utf8_lossy(raw);
            // The bytes are replaced only when the lossy conversion changed something.
            if (text != raw) bytes->assign(text.begin(), text.end());
        }
        served.bytes = std::move(*bytes);
        return served;
    }
    return tl::unexpected("asset not found: " + path);
}

}  // namespace corvalt::assets
