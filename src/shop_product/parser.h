// Reads a marketplace product page with plain text searches: JSON-style "key": "value"
// pairs anywhere in the page for the name, price, place of dispatch, shipping terms and
// images, and the page's <title> as a fallback for the name. A login wall or a page
// without a name gives nothing, and the caller answers the fixed fallback detail.
// Pure functions; any byte string is a valid input.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace corvalt::shop_product {

struct ShopProductDetail {
    std::string name;
    std::string price;
    std::string ship_from;
    std::string shipping_note;
    std::vector<std::string> images;
    std::string purchase_url;
    bool from_fallback = false;

    bool operator==(const ShopProductDetail&) const = default;
};

// The seven keys in their order; images as an array (empty when none).
Json to_json(const ShopProductDetail& detail);

ShopProductDetail fallback_detail(const std::string& purchase_url);

// The first non-empty value of "key": "value" in the page, its common escapes resolved.
std::optional<std::string> extract_json_string_value(std::string_view page, std::string_view key);

// An image address on the marketplace's image servers, without its query, or nothing.
std::optional<std::string> normalize_image_url(std::string_view candidate);

std::optional<ShopProductDetail> parse_product_html(std::string_view page,
                                                    const std::string& purchase_url);

}  // namespace corvalt::shop_product
