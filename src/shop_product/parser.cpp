#include "shop_product/parser.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace corvalt::shop_product {
namespace {

// A short page holding one of these is the marketplace's login wall, not a product.
constexpr std::array<std::string_view, 3> kLoginMarkers = {
    "\"action\": \"login\"", "login.taobao.com", "login.m.taobao.com"};
constexpr std::size_t kLoginWallMaxBytes = 11'999;

// The marketplace's image servers. Only the first two are searched for across the whole
// page; the third is trusted only inside an image list.
constexpr std::array<std::string_view, 3> kImageDomains = {"img.alicdn.com", "gw.alicdn.com",
                                                           "img.taobaocdn.com"};
constexpr std::size_t kImageWindowBytes = 8'000;
constexpr std::size_t kMaxImages = 12;

constexpr std::string_view kNoPrice = "\xC2\xA5 \xE2\x80\x94";  // "¥ —"
constexpr std::string_view kNone = "\xE2\x80\x94";              // "—"
constexpr std::string_view kYen = "\xC2\xA5";                   // "¥"
constexpr std::string_view kFullwidthYen = "\xEF\xBF\xA5";      // "￥"
constexpr std::string_view kFreeShipping = "包邮";
constexpr std::string_view kMarketplace = "淘宝网";

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_skip_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t at = 0;
    for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
        out.append(s, at, hit - at);
        out.append(to);
    }
    out.append(s, at, std::string::npos);
    s = std::move(out);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// needle must be lower case.
std::size_t find_ascii_ci(std::string_view hay, std::string_view needle, std::size_t from) {
    if (needle.size() > hay.size()) return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && ascii_lower(hay[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

// The first usable value of the keys, tried in order, that passes the test.
template <class Accept>
std::optional<std::string> first_value(std::string_view page,
                                       std::initializer_list<std::string_view> keys,
                                       Accept accept) {
    for (std::string_view key : keys) {
        auto v = extract_json_string_value(page, key);
        if (v && accept(*v)) return v;
    }
    return std::nullopt;
}

std::optional<std::string> name_from_title(std::string_view page) {
    const std::size_t open = find_ascii_ci(page, "<title>", 0);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t start = open + 7;
    const std::size_t close = find_ascii_ci(page, "</title>", start);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view title = trim_unicode_space(page.substr(start, close - start));
    if (title.empty() || contains(title, "登录")) return std::nullopt;
    for (std::string_view suffix : {"-淘宝网", "_淘宝网"})
        while (ends_with(title, suffix)) title.remove_suffix(suffix.size());
    while (ends_with(title, kMarketplace)) title.remove_suffix(kMarketplace.size());
    return std::string(trim_unicode_space(title));
}

std::string price_from(std::string_view page) {
    auto has_digit = [](const std::string& v) {
        return std::any_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    auto v = first_value(page, {"priceText", "price", "subPrice", "promoPrice", "originalPrice"},
                         has_digit);
    if (!v) return std::string(kNoPrice);
    if (starts_with(*v, kYen) || starts_with(*v, kFullwidthYen)) return *v;
    return std::string(kYen) + *v;
}

std::string ship_from(std::string_view page) {
    auto v = first_value(page, {"location", "sendCity", "prov", "deliveryFrom", "area"},
                         [](const std::string& s) { return s.size() <= 32; });
    return v ? *v : std::string(kNone);
}

std::string shipping_note(std::string_view page) {
    if (contains(page, kFreeShipping)) return std::string(kFreeShipping);
    auto v =
        first_value(page, {"freight", "postage", "deliveryFee", "shipping"},
                    [](const std::string& s) { return contains(s, "包") || contains(s, "免邮"); });
    if (!v) return std::string(kNone);
    return contains(*v, kFreeShipping) ? std::string(kFreeShipping) : *v;
}

class ImageList {
  public:
    bool full() const { return images_.size() >= kMaxImages; }
    void offer(std::string_view piece) {
        if (full()) return;
        auto url = normalize_image_url(piece);
        if (url && std::find(images_.begin(), images_.end(), *url) == images_.end())
            images_.push_back(std::move(*url));
    }
    // Every piece of text between double quotes (and before the first, after the last).
    template <class Filter>
    void offer_pieces(std::string_view text, Filter filter) {
        while (!full()) {
            const std::size_t quote = text.find('"');
            std::string_view piece = text.substr(0, quote);
            if (filter(piece)) offer(piece);
            if (quote == std::string_view::npos) break;
            text.remove_prefix(quote + 1);
        }
    }
    std::vector<std::string> take() { return std::move(images_); }

  private:
    std::vector<std::string> images_;
};

// The window of an image list: from the key on, ending before a character that the byte
// limit would cut in two.
std::string_view image_window(std::string_view page, std::size_t start) {
    std::size_t end = std::min(page.size(), start + kImageWindowBytes);
    while (end < page.size() && end > start &&
           (static_cast<unsigned char>(page[end]) & 0xC0) == 0x80)
        --end;
    return page.substr(start, end - start);
}

std::vector<std::string> images_from(std::string_view page) {
    ImageList list;
    auto any = [](std::string_view) { return true; };
    for (std::string_view key : {"auctionImages", "images", "picList", "detailImages"}) {
        const std::size_t at = page.find(key);
        if (at != std::string_view::npos) list.offer_pieces(image_window(page, at), any);
    }
    list.offer_pieces(page, [](std::string_view piece) {
        return contains(piece, kImageDomains[0]) || contains(piece, kImageDomains[1]);
    });
    return list.take();
}

}  // namespace

Json to_json(const ShopProductDetail& d) {
    Json j = Json::object();
    j["name"] = d.name;
    j["price"] = d.price;
    j["shipFrom"] = d.ship_from;
    j["shippingNote"] = d.shipping_note;
    j["images"] = Json::array();
    for (const auto& image : d.images) j["images"].push_back(image);
    j["purchaseUrl"] = d.purchase_url;
    j["fromFallback"] = d.from_fallback;
    return j;
}

ShopProductDetail fallback_detail(const std::string& purchase_url) {
    return ShopProductDetail{"Tallo Davoduz 塔洛跑轮蓝牙计数器",
                             std::string(kNoPrice),
                             "浙江",
                             std::string(kFreeShipping),
                             {},
                             purchase_url,
                             true};
}

std::optional<std::string> extract_json_string_value(std::string_view page, std::string_view key) {
    std::string needle;
    needle.reserve(key.size() + 2);
    needle.append("\"").append(key).append("\"");
    for (std::size_t from = 0;;) {
        const std::size_t at = page.find(needle, from);
        if (at == std::string_view::npos) return std::nullopt;
        from = at + 1;
        std::size_t i = at + needle.size();
        while (i < page.size() && is_skip_space(page[i])) ++i;
        if (i >= page.size() || page[i] != ':') continue;
        ++i;
        while (i < page.size() && is_skip_space(page[i])) ++i;
        if (i >= page.size() || page[i] != '"') continue;
        const std::size_t start = ++i;
        // An escaped character never ends the value.
        while (i < page.size() && page[i] != '"') i += page[i] == '\\' ? 2 : 1;
        std::string value(trim_unicode_space(page.substr(start, std::min(i, page.size()) - start)));
        replace_all(value, "\\/", "/");
        replace_all(value, "\\u002F", "/");
        replace_all(value, "\\\"", "\"");
        replace_all(value, "\\n", " ");
        replace_all(value, "\\r", "");
        if (!value.empty()) return value;
    }
}

std::optional<std::string> normalize_image_url(std::string_view candidate) {
    std::string_view t = trim_unicode_space(candidate);
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    t = trim_unicode_space(t);
    if (t.size() < 2) return std::nullopt;
    std::string url;
    if (starts_with(t, "//")) {
        url = "https:" + std::string(t);
    } else if (starts_with(t, "http://") || starts_with(t, "https://")) {
        url = std::string(t);
    } else {
        return std::nullopt;
    }
    // The domain must stand in the address itself, not in a query or fragment that
    // anyone can append.
    url.erase(std::min(url.find_first_of("?#"), url.size()));
    for (std::string_view domain : kImageDomains)
        if (contains(url, domain)) return url;
    return std::nullopt;
}

std::optional<ShopProductDetail> parse_product_html(std::string_view page,
                                                    const std::string& purchase_url) {
    if (page.size() <= kLoginWallMaxBytes &&
        std::any_of(kLoginMarkers.begin(), kLoginMarkers.end(),
                    [&](std::string_view m) { return contains(page, m); }))
        return std::nullopt;

    auto name = first_value(page, {"title", "itemTitle", "subject"},
                            [](const std::string&) { return true; });
    if (!name) name = name_from_title(page);
    if (!name) return std::nullopt;

    ShopProductDetail d;
    d.name = std::move(*name);
    d.price = price_from(page);
    d.ship_from = ship_from(page);
    d.shipping_note = shipping_note(page);
    d.images = images_from(page);
    d.purchase_url = purchase_url;
    d.from_fallback = false;
    return d;
}

}  // namespace corvalt::shop_product
