// The web interface's files as the build embeds them: each file's key ("/" + its path in
// the interface's build output) and its bytes as one Brotli stream. The table is generated
// at build time (tools/pack_assets.cpp through cmake/assets.cmake) and never changes, so
// lookups need no lock and may run on any thread. Each request decompresses anew; nothing
// is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

namespace corvalt::assets {

struct AssetEntry {
    std::string_view key;
    std::span<const std::uint8_t> brotli;
};

class AssetTable {
  public:
    // Keys match exactly and case-sensitively; with a repeated key the first entry wins.
    explicit AssetTable(std::span<const AssetEntry> entries);

    // The whole decompressed file; none for an unknown key or a stream that does not
    // decode completely.
    std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const;

    bool contains(std::string_view key) const { return index_.count(key) != 0; }
    std::span<const AssetEntry> entries() const { return entries_; }

  private:
    std::span<const AssetEntry> entries_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

// One hash of an inline script inside an HTML page, in content-security-policy source form.
struct PageScriptHash {
    std::string_view page;
    std::string_view hash;
};

// Defined by the generated table source (see corvalt_embed_assets in cmake/assets.cmake).
const AssetTable& embedded_assets();
// 'sha256-<Base64 of the SHA-256 of the file>' for every .js file of the table, in key
// order. Only meaningful where a content security policy is configured.
std::span<const std::string_view> embedded_script_hashes();
// Hashes of inline scripts inside the pages; the packer computes none, so it is empty.
std::span<const PageScriptHash> embedded_page_hashes();

struct ServedAsset {
    std::vector<std::uint8_t> bytes;
    std::string mime;
};

// Answers one request of the web view's application scheme. A path that names no asset
// falls back to the interface page, so the error "asset not found: {path}" only occurs
// with a table that lacks "/index.html".
tl::expected<ServedAsset, std::string> resolve_asset(const AssetTable& table,
                                                     std::string_view request_path);

// Content type from the requested path and the bytes served: a recognised file signature
// first (never for ".svg" paths, which are text and would sniff as XML or nothing), then
// the path's extension, then text/html.
std::string asset_mime_type(std::string_view path, std::span<const std::uint8_t> bytes);

// Percent-decodes the text ("%" and two hex digits; any other "%" stays as it is) and
// turns byte sequences that are not UTF-8 into U+FFFD.
std::string percent_decode_lossy(std::string_view text);
// Replaces each ill-formed UTF-8 sequence (its maximal subpart) by U+FFFD.


}  // namespace corvalt::assets
