// The product page parser: key/value extraction with its escapes, the login wall, the
// name from the title, price, place, shipping note, images and the fallback detail.
#include "shop_product/parser.h"

#include <gtest/gtest.h>

namespace corvalt::shop_product {
namespace {

// The purchase address handed to every parse; the parser copies it unchanged into purchaseUrl,
// which is why named() splices it into each expected text.
const std::string kPurchase = "https://item.shop.test/item.htm?id=42";

std::string value_or_none(const std::optional<std::string>& v) { return v ? *v : "<none>"; }

TEST(ExtractJsonStringValue, FindsTheFirstUsableValue) {
    struct Case {
        const char* page;
        const char* key;
        const char* expected;
    } cases[] = {
        {R"({"title":"Wheel"})", "title", "Wheel"},
        {"{\"title\" \t:\r\n \"Wheel\"}", "title", "Wheel"},
        {R"({"title":"say \"hi\" now"})", "title", R"(say "hi" now)"},
        {R"({"title":"a\/b\u002Fc"})", "title", "a/b/c"},
        {R"({"title":"line\nbreak\rend"})", "title", "line breakend"},
        {R"({"title":"tab\tstays\u0041"})", "title", R"(tab\tstays\u0041)"},
        {"{\"title\":\"  \u3000 \", \"title\":\"Later\"}", "title", "Later"},
        {"{\"title\":\"\u3000 padded \u3000\"}", "title", "padded"},
        {R"({"title":5, "title":"Text"})", "title", "Text"},
        {R"({"title":"", "itemTitle":"x"})", "title", "<none>"},
        {R"({"subtitle":"no", "title":"yes"})", "title", "yes"},
        {R"({"title":"runs to the end)", "title", "runs to the end"},
        {R"({"title":"ends in a backslash\)", "title", R"(ends in a backslash\)"},
        {R"({"title"})", "title", "<none>"},
        {R"({"title":)", "title", "<none>"},
        {R"("title" "x")", "title", "<none>"},
        {"", "title", "<none>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(value_or_none(extract_json_string_value(c.page, c.key)), c.expected) << c.page;
}

// Only http or https addresses pass, or ones starting with //, which get https: put in front, and
// their host must be one of the image servers in the cases. Surrounding blanks and quotes are
// removed and query and fragment are cut. A server name that appears only after ? or # does not
// count.
TEST(NormalizeImageUrl, OnlyTheMarketplacesImageServersWithoutQuery) {
    const std::pair<const char*, const char*> cases[] = {
        {"//img.alicdn.com/imgextra/a.jpg?w=400", "https://img.alicdn.com/imgextra/a.jpg"},
        {" \"https://gw.alicdn.com/b.png\" ", "https://gw.alicdn.com/b.png"},
        {"http://img.taobaocdn.com/c.jpg#x", "http://img.taobaocdn.com/c.jpg"},
        {"https://evil.test/x.jpg?r=img.alicdn.com", "<none>"},
        {"https://evil.test/x.jpg#img.alicdn.com", "<none>"},
        {"https:\\/\\/img.alicdn.com\\/d.jpg", "<none>"},
        {"img.alicdn.com/e.jpg", "<none>"},
        {"ftp://img.alicdn.com/f.jpg", "<none>"},
        {"/", "<none>"},
        {"", "<none>"},
    };
    for (const auto& [candidate, expected] : cases)
        EXPECT_EQ(value_or_none(normalize_image_url(candidate)), expected) << candidate;
}

std::string parsed(const std::string& page) {
    auto d = parse_product_html(page, kPurchase);
    return d ? to_json_text(to_json(*d)) : "<none>";
}

// The detail with only the name set from the page.
std::string named(const std::string& name) {
    // Absent fields show as the dash placeholders, the price one with the ¥ sign and a space, and
    // images stay empty.
    return R"({"name":")" + name +
           R"(","price":"¥ —","shipFrom":"—","shippingNote":"—","images":[],)"
           R"("purchaseUrl":")" +
           kPurchase + R"(","fromFallback":false})";
}

// A page holding the spaced login marker is refused only while it is shorter than 12000 bytes: the
// padding makes 11999, then one more byte makes 12000. A link to either login host also refuses
// the page, while the marker written without the space is not recognised.
TEST(ParseProductHtml, LoginWallOnlyOnShortPages) {
    const std::string marker = R"({"action": "login", "title":"Wheel"})";
    std::string page = marker + std::string(11999 - marker.size(), ' ');
    ASSERT_EQ(page.size(), 11999u);
    EXPECT_EQ(parsed(page), "<none>");
    page.push_back(' ');
    EXPECT_EQ(parsed(page), named("Wheel"));
    EXPECT_EQ(parsed(R"(<a href="https://login.taobao.com/x">{"title":"Wheel"})"), "<none>");
    EXPECT_EQ(parsed(R"(<a href="https://login.m.taobao.com/x">{"title":"Wheel"})"), "<none>");
    EXPECT_EQ(parsed(R"({"action":"login","title":"Wheel"})"), named("Wheel"));
}

// itemTitle wins over subject, and both win over the <title> element. A title key is kept
// verbatim. The element matches regardless of case, but only when it has no attributes and is
// closed; it is then trimmed and loses a trailing text after -, _ or a space, repeated or not.
// Entities are not decoded, a title that is only that trailing text yields an empty name, and a
// blank title refuses the page.
TEST(ParseProductHtml, NameFromKeysThenFromTheTitle) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"itemTitle":"Item", "subject":"Subject"})", named("Item")},
        {R"({"subject":"Subject"} <title>T</title>)", named("Subject")},
        {R"({"title":"登录 Wheel-淘宝网"})", named("登录 Wheel-淘宝网")},
        {"<TITLE> Wheel-淘宝网-淘宝网 </TiTlE>", named("Wheel")},
        {"<title>Wheel_淘宝网-淘宝网</title>", named("Wheel")},
        {"<title>Wheel 淘宝网淘宝网</title>", named("Wheel")},
        {"<title>淘宝网</title>", named("")},
        {"<title>Caf&eacute;</title>", named("Caf&eacute;")},
        {"<title>请登录</title>", "<none>"},
        {"<title>  </title>", "<none>"},
        {"<title lang=\"zh\">Wheel</title>", "<none>"},
        {"<title>Wheel", "<none>"},
        {"no name here", "<none>"},
    };
    for (const auto& [page, expected] : cases) EXPECT_EQ(parsed(page), expected) << page;
}

// Plain numbers get the ¥ sign, while a value already carrying ￥ is kept. priceText holding a
// price is kept as is; otherwise price is used, trimmed. A location longer than ten characters
// gives way to sendCity. The note keeps freight or postage only as in these cases, takes a bare 包邮
// from the page text, and ignores the shipping key.
TEST(ParseProductHtml, PricePlaceAndShipping) {
    struct Case {
        std::string page;
        const char* price;
        const char* ship_from;
        const char* note;
    } cases[] = {
        {R"("title":"W","price":"128")", "¥128", "—", "—"},
        {R"("title":"W","price":"￥99")", "￥99", "—", "—"},
        {R"("title":"W","priceText":"¥ 12-15")", "¥ 12-15", "—", "—"},
        {R"("title":"W","priceText":"面议","price":" 59.00 ")", "¥59.00", "—", "—"},
        {R"("title":"W","originalPrice":"x1")", "¥x1", "—", "—"},
        {R"("title":"W","location":"一二三四五六七八九十一","sendCity":"杭州")", "¥ —", "杭州",
         "—"},
        {R"("title":"W","location":"一二三四五六七八九十")", "¥ —", "一二三四五六七八九十", "—"},
        {R"("title":"W","area":"上海")", "¥ —", "上海", "—"},
        {R"("title":"W","freight":"10.00"} 全国包邮)", "¥ —", "—", "包邮"},
        {R"("title":"W","freight":"免邮费")", "¥ —", "—", "免邮费"},
        {R"("title":"W","freight":"10元","postage":"包运费险")", "¥ —", "—", "包运费险"},
        {R"("title":"W","shipping":"快递")", "¥ —", "—", "—"},
    };
    // ASSERT_TRUE ends the whole test, not just this case, when a page is refused; SCOPED_TRACE
    // shows which page it was.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        auto d = parse_product_html(c.page, kPurchase);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->price, c.price);
        EXPECT_EQ(d->ship_from, c.ship_from);
        EXPECT_EQ(d->shipping_note, c.note);
    }
}

// Listed images come first, normalised and without repeats, so the later bare copy of a.jpg is not
// added again; at most twelve are kept.
TEST(ParseProductHtml, ImagesFromListsThenFromThePageAtMostTwelve) {
    auto images = [](const std::string& page) {
        auto d = parse_product_html(R"({"title":"W"} )" + page, kPurchase);
        return d ? d->images : std::vector<std::string>{"<none>"};
    };
    EXPECT_EQ(
        images(
            R"("auctionImages":["//img.alicdn.com/a.jpg?w=1","//gw.alicdn.com/b.jpg"] "x":"//img.alicdn.com/a.jpg")"),
        (std::vector<std::string>{"https://img.alicdn.com/a.jpg", "https://gw.alicdn.com/b.jpg"}));
    // The third server counts only inside a list window.
    EXPECT_EQ(images(R"("pic":"https://img.taobaocdn.com/c.jpg")"), std::vector<std::string>{});
    EXPECT_EQ(images(R"(picList = ["https://img.taobaocdn.com/c.jpg"])"),
              std::vector<std::string>{"https://img.taobaocdn.com/c.jpg"});
    // 8000 blanks push the address outside the window searched after the list key, so it is not
    // found.
    const std::string far =
        R"(images:[)" + std::string(8000, ' ') + R"("https://img.taobaocdn.com/far.jpg"])";
    EXPECT_EQ(images(far), std::vector<std::string>{});
    // A window that ends inside a character is cut before it.
    const std::string cut = R"(images:")" + std::string(7991, 'x') + "中\"";
    // The 8-byte opening plus 7991 filler bytes places the three-byte character at offset 7999,
    // where the window ends; the result stays empty instead of holding a broken address.
    EXPECT_EQ(images(cut), std::vector<std::string>{});
    EXPECT_EQ(images(R"("u":"https:\/\/img.alicdn.com\/d.jpg")"), std::vector<std::string>{});

    std::string many;
    std::vector<std::string> first12;
    for (int i = 0; i < 13; ++i) {
        many += "\"//img.alicdn.com/" + std::to_string(i) + ".jpg\" ";
        if (i < 12) first12.push_back("https://img.alicdn.com/" + std::to_string(i) + ".jpg");
    }
    EXPECT_EQ(images(many), first12);
}

// The key text beats the <title> and \/ in the name is unescaped. The list images come before the
// <img> source, and a size suffix in a file name is kept while the query is cut. fallback_detail
// gives fixed content, marked fromFallback, with the given purchase address.
TEST(ParseProductHtml, AWholePageAndTheFallback) {
    const std::string page = R"(<html><head><title>Ignored</title></head><script>
        var data = {"itemTitle":"Tallo Davoduz 跑轮计数器 \/ 蓝牙","priceText":"¥ 59.00 - 69.00",
        "sendCity":"浙江 杭州","postage":"快递 免邮","auctionImages":["//img.alicdn.com/i1/a.jpg_400x400.jpg",
        "//img.alicdn.com/i1/b.jpg?x=1"]};</script><img src="https://gw.alicdn.com/c.png?w=10"></html>)";
    EXPECT_EQ(
        parsed(page),
        R"({"name":"Tallo Davoduz 跑轮计数器 / 蓝牙","price":"¥ 59.00 - 69.00","shipFrom":"浙江 杭州",)"
        R"("shippingNote":"快递 免邮","images":["https://img.alicdn.com/i1/a.jpg_400x400.jpg",)"
        R"("https://img.alicdn.com/i1/b.jpg","https://gw.alicdn.com/c.png"],)"
        R"("purchaseUrl":"https://item.shop.test/item.htm?id=42","fromFallback":false})");
    EXPECT_EQ(
        to_json_text(to_json(fallback_detail(kPurchase))),
        R"({"name":"Tallo Davoduz 塔洛跑轮蓝牙计数器","price":"¥ —","shipFrom":"浙江","shippingNote":"包邮",)"
        R"("images":[],"purchaseUrl":"https://item.shop.test/item.htm?id=42","fromFallback":true})");
}

}  // namespace
}  // namespace corvalt::shop_product
