// The device's listing on the online marketplace: checking a purchase address (only the
// marketplace's own item pages), opening it in the system browser, and fetching and
// reading the product page for fetch_shop_product_detail.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "core/dispatcher.h"
#include "platform/http.h"
#include "platform/launcher.h"
#include "shop_product/parser.h"

namespace corvalt::shop_product {

struct ShopSettings {
    std::string default_purchase_url;
    std::string default_item_id;
    std::string item_host;    // item pages: https://<item_host>/...
    std::string detail_host;  // the sister marketplace's detail pages
    std::string home_host;    // sent as the referrer
    std::chrono::milliseconds timeout{std::chrono::seconds(25)};
    // Trust roots (PEM); empty means the system CA bundle.
    std::filesystem::path ca_file;
    std::uint64_t max_page_bytes = 8u << 20;

    static ShopSettings built_in();
};

// The trimmed address when it is an item or detail page of the marketplace; the default
// listing when none or blank; else "unsupported shop url".
tl::expected<std::string, std::string> normalize_purchase_url(const std::optional<std::string>& url,
                                                              const ShopSettings& settings);

// The text after the address's first "id=" up to the next "id=" or "&"; the default id
// when the address holds no "id=".
std::string item_id_from_url(std::string_view url, std::string_view default_id);
std::string canonical_item_url(const ShopSettings& settings, std::string_view item_id);

// The client of the product page: 25 s, 5 redirects, a browser's request headers.
tl::expected<platform::http::Client, std::string> http_client(const ShopSettings& settings);

// One GET of a product page, its bytes taken as UTF-8 (invalid sequences replaced).
asio::awaitable<tl::expected<std::string, std::string>> fetch_product_page(ShopSettings settings,
                                                                           std::string url);

asio::awaitable<tl::expected<ShopProductDetail, std::string>> fetch_shop_product_detail(
    ShopSettings settings, std::optional<std::string> url);

tl::expected<void, std::string> open_shop_product_in_browser(const ShopSettings& settings,
                                                             platform::Launcher& launcher,
                                                             const std::optional<std::string>& url);

void register_shop_commands(Dispatcher& dispatcher, std::shared_ptr<platform::Launcher> launcher,
                            ShopSettings settings);

}  // namespace corvalt::shop_product
