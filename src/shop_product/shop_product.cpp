/*
 * Checks marketplace purchase addresses, fetches a listing's product page over HTTP and turns it
 * into a ShopProductDetail, and opens a listing in the system browser; both actions are offered as
 * dispatcher commands. Each action starts with normalize_purchase_url, so an address outside the
 * item and detail hosts never reaches the network or the launcher. Fetching builds a fresh client
 * from ShopSettings for each page. It tries the given address, then the canonical item page, and
 * parses the first page that arrives. register_shop_commands moves the settings into one shared
 * const object that both command closures hold.
 */
#include "shop_product/shop_product.h"

#include <fmt/format.h>

#include <array>

#include "build_config.h"
#include "core/text.h"

namespace corvalt::shop_product {

namespace http = platform::http;

// Fills only the address fields from build constants; timeout, ca_file and max_page_bytes keep the
// struct's defaults.
ShopSettings ShopSettings::built_in() {
    ShopSettings s;
    s.default_purchase_url = build::kMarketplacePurchaseUrl;
    s.default_item_id = build::kMarketplaceItemId;
    s.item_host = build::kMarketplaceItemHost;
    s.detail_host = build::kMarketplaceDetailHost;
    s.home_host = build::kMarketplaceHomeHost;
    return s;
}

namespace {

// The trailing slash means a host check cannot match a longer host that merely begins with the
// same text.
std::string prefix_of(std::string_view host) { return fmt::format("https://{}/", host); }

// substr clamps to the string's length, so a shorter s compares unequal instead of throwing.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// What the page says, or the fixed detail when it says nothing usable.
ShopProductDetail detail_from_page(std::string_view page, const std::string& purchase_url) {
    // When the parser yields nothing, the fallback detail for the purchase address is answered
    // instead of an error, so a fetched page always produces a detail.
    auto detail = parse_product_html(page, purchase_url);
    return detail ? std::move(*detail) : fallback_detail(purchase_url);
}

}  // namespace

tl::expected<std::string, std::string> normalize_purchase_url(const std::optional<std::string>& url,
                                                              const ShopSettings& settings) {
    // An absent url falls back to the default address, which is then trimmed and checked like any
    // other input.
    std::string_view trimmed = trim_unicode_space(url ? *url : settings.default_purchase_url);
    // Blank input, such as only spaces, answers the default address as stored, untrimmed and
    // unchecked.
    if (trimmed.empty()) return settings.default_purchase_url;
    if (!starts_with(trimmed, prefix_of(settings.item_host)) &&
        !starts_with(trimmed, prefix_of(settings.detail_host)))
        return tl::unexpected(std::string("unsupported shop url"));
    return std::string(trimmed);
}

std::string item_id_from_url(std::string_view url, std::string_view default_id) {
    // The search is plain text, so the first "id=" anywhere in the address counts. For example,
    // ".../item.htm?spm=a&id=123&x=1" gives "123".
    const std::size_t first = url.find("id=");
    if (first == std::string_view::npos) return std::string(default_id);
    std::string_view piece = url.substr(first + 3);
    // A second "id=" also ends the value: "id=12id=34" gives "12".
    piece = piece.substr(0, piece.find("id="));
    // With no "&" the value runs to the end, and "id=" as the last text gives an empty id.
    return std::string(piece.substr(0, piece.find('&')));
}

std::string canonical_item_url(const ShopSettings& settings, std::string_view item_id) {
    return fmt::format("{}item.htm?id={}", prefix_of(settings.item_host), item_id);
}

tl::expected<http::Client, std::string> http_client(const ShopSettings& settings) {
    http::ClientSettings s;
    s.timeout = settings.timeout;
    s.max_redirects = 5;
    s.ca_file = settings.ca_file;
    // These browser-like headers, with the marketplace home page as Referer, go with every request
    // of this client.
    s.headers = {
        {"User-Agent",
         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/122.0.0.0 Safari/537.36"},
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
        {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
        {"Referer", prefix_of(settings.home_host)},
    };
    return http::Client::build(std::move(s));
}

asio::awaitable<tl::expected<std::string, std::string>> fetch_product_page(ShopSettings settings,
                                                                           std::string url) {
    // A new client is built for each page, so each attempt uses the settings exactly as passed.
    auto client = http_client(settings);
    if (!client) co_return tl::unexpected(client.error());
    // The body is capped at max_page_bytes, and a transport failure comes back as its error text.
    auto response = co_await http::fetch_text(*client, std::move(url), {}, settings.max_page_bytes);
    if (!response) co_return tl::unexpected(response.error().text);
    // Any non-success status becomes the error "HTTP " plus the status text, so an error page is
    // never parsed.
    if (!http::is_success(response->head.status))
        co_return tl::unexpected("HTTP " + http::status_text(response->head.status));
    // Invalid UTF-8 is replaced rather than rejected, so a page in a mixed encoding still parses.
    co_return utf8_lossy(response->body);
}

asio::awaitable<tl::expected<ShopProductDetail, std::string>> fetch_shop_product_detail(
    ShopSettings settings, std::optional<std::string> url) {
    auto purchase_url = normalize_purchase_url(url, settings);
    if (!purchase_url) co_return tl::unexpected(purchase_url.error());
    // The fallback address is built before any fetch; with no "id=" it uses the default item id.
    const std::string canonical =
        canonical_item_url(settings, item_id_from_url(*purchase_url, settings.default_item_id));

    // The listing's own address first; the plain item page when that fails (a detail page
    // of the sister marketplace, a link that has moved). Only the last error is answered.
    tl::expected<std::string, std::string> page;
    // These pointers refer to locals of the coroutine frame, which stay alive across each
    // co_await.
    const std::array<const std::string*, 2> addresses{&*purchase_url, &canonical};
    for (const std::string* address : addresses) {
        page = co_await fetch_product_page(settings, *address);
        if (page) break;
    }
    if (!page) co_return tl::unexpected(page.error());

    // The detail carries the normalised purchase address even when the page came from the
    // canonical one.
    co_return detail_from_page(*page, *purchase_url);
}

tl::expected<void, std::string> open_shop_product_in_browser(
    const ShopSettings& settings, platform::Launcher& launcher,
    const std::optional<std::string>& url) {
    auto purchase_url = normalize_purchase_url(url, settings);
    if (!purchase_url) return tl::unexpected(purchase_url.error());
    // The launcher's own error, if any, becomes the caller's error unchanged.
    return launcher.open_and_wait(*purchase_url);
}

namespace {

using Settings = std::shared_ptr<const ShopSettings>;

// Takes the shared settings by value, so they stay alive while the coroutine is suspended. An
// argument error from reading url is answered as the command's error.
asio::awaitable<CommandResult> fetch_detail_command(Settings s, CommandArgs args) {
    auto url = args.get<std::optional<std::string>>("url");
    if (!url) co_return tl::unexpected(url.error());
    auto detail = co_await fetch_shop_product_detail(*s, std::move(*url));
    if (!detail) co_return tl::unexpected(detail.error());
    co_return to_json(*detail);
}

}  // namespace

void register_shop_commands(Dispatcher& dispatcher, std::shared_ptr<platform::Launcher> launcher,
                            ShopSettings settings) {
    // One immutable copy serves both closures; each fetch still copies it, because
    // fetch_shop_product_detail takes ShopSettings by value.
    Settings s = std::make_shared<const ShopSettings>(std::move(settings));
    dispatcher.add("open_shop_product_in_browser",
                   [s, launcher](const CommandArgs& args) -> CommandResult {
                       auto url = args.get<std::optional<std::string>>("url");
                       if (!url) return tl::unexpected(url.error());
                       auto opened = open_shop_product_in_browser(*s, *launcher, *url);
                       if (!opened) return tl::unexpected(opened.error());
                       // Success of the browser command is answered as JSON null.
                       return Json(nullptr);
                   });
    // Returns the coroutine for the dispatcher to run; the closure's copy of s keeps the settings
    // alive.
    dispatcher.add_async("fetch_shop_product_detail", [s](CommandArgs args) {
        return fetch_detail_command(s, std::move(args));
    });
}

}  // namespace corvalt::shop_product
