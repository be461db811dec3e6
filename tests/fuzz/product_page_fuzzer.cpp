// The product page parser on arbitrary bytes, as the page fetch hands them over (invalid
// UTF-8 replaced): it never fails, and what it finds keeps its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/text.h"
#include "shop_product/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvalt;
    const std::string page =
        utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    auto detail = shop_product::parse_product_html(page, "https://item.taobao.com/item.htm?id=1");
    (void)shop_product::extract_json_string_value(page, "title");
    if (!detail) return 0;
    if (detail->images.size() > 12 || detail->from_fallback) std::abort();
    for (const auto& image : detail->images)
        if (image.find_first_of("?#") != std::string::npos) std::abort();
    // Everything found must be valid UTF-8, since it travels as JSON.
    (void)to_json_text(shop_product::to_json(*detail));
    for (const auto* text :
         {&detail->name, &detail->price, &detail->ship_from, &detail->shipping_note})
        if (!is_valid_utf8(*text)) std::abort();
    return 0;
}
