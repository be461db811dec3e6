// The purchase link and the product page fetch: address rules, item ids, the browser
// opening through the dispatcher, and fetch_shop_product_detail against the loopback
// HTTPS server (its two tries, headers, statuses and limits).
#include <gtest/gtest.h>

#include "online_fixture.h"
#include "shop_product/shop_product.h"
#include "support/https_server.h"
#include "support/run_coro.h"

namespace corvalt {
namespace {

using shop_product::ShopSettings;
using testing::answer_text;
using testing::args;
using testing::HttpsServer;

// The default purchase address carries the default id, so reading the id from it and falling back
// to the default agree.
ShopSettings test_settings() {
    ShopSettings s;
    s.item_host = "item.shop.test";
    s.detail_host = "detail.mall.test";
    s.home_host = "www.shop.test";
    s.default_item_id = "738204615927";
    s.default_purchase_url = "https://item.shop.test/item.htm?id=738204615927&ns=1";
    return s;
}

// Absent, empty or blank input (U+3000 included) gives the default address, and other input is
// trimmed. Only https with a host exactly equal to item_host or detail_host passes. Capitals,
// another subdomain, a longer host ending elsewhere, a user-info prefix and other schemes are all
// refused.
TEST(PurchaseAddress, OnlyTheMarketplacesItemPagesTrimmedOrTheDefault) {
    const ShopSettings s = test_settings();
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {std::nullopt, "https://item.shop.test/item.htm?id=738204615927&ns=1"},
        {"", "https://item.shop.test/item.htm?id=738204615927&ns=1"},
        {" \t\u3000\n", "https://item.shop.test/item.htm?id=738204615927&ns=1"},
        {" https://item.shop.test/item.htm?id=42 ", "https://item.shop.test/item.htm?id=42"},
        {"https://detail.mall.test/item.htm?id=7", "https://detail.mall.test/item.htm?id=7"},
        {"http://item.shop.test/item.htm?id=42", "error: unsupported shop url"},
        {"HTTPS://ITEM.SHOP.TEST/item.htm?id=42", "error: unsupported shop url"},
        {"https://m.shop.test/item.htm?id=42", "error: unsupported shop url"},
        {"https://item.shop.test.evil.test/item.htm?id=42", "error: unsupported shop url"},
        {"https://item.shop.test@evil.test/", "error: unsupported shop url"},
        {"javascript:alert(1)", "error: unsupported shop url"},
    };
    for (const auto& [url, expected] : cases) {
        auto r = shop_product::normalize_purchase_url(url, s);
        EXPECT_EQ(r ? *r : "error: " + r.error(), expected) << url.value_or("<none>");
    }
}

// The id comes from skuid when present, else from id, else from the fallback. An empty id stays
// empty rather than taking the fallback, and in id=12id=34 the value ends before the second id,
// giving 12.
TEST(PurchaseAddress, ItemIdAndCanonicalPage) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://item.shop.test/item.htm?id=42&ns=1", "42"},
        {"https://detail.mall.test/item.htm?spm=a.b", "738204615927"},
        {"https://detail.mall.test/item.htm?skuid=55&id=42", "55"},
        {"https://item.shop.test/item.htm?id=&x=1", ""},
        {"https://item.shop.test/item.htm?id=12id=34", "12"},
        {"https://item.shop.test/item.htm?id=", ""},
    };
    for (const auto& [url, id] : cases)
        EXPECT_EQ(shop_product::item_id_from_url(url, "738204615927"), id) << url;
    // The canonical page is the item host followed by /item.htm?id= and the id.
    EXPECT_EQ(shop_product::canonical_item_url(test_settings(), "42"),
              "https://item.shop.test/item.htm?id=42");
}

// The shipped default must survive its own normalisation and carry its twelve-character id. The
// empty fallback makes a missing id show as a mismatch instead of passing through the fallback.
TEST(PurchaseAddress, TheShippedListingIsAnItemPageOfItsOwnId) {
    const ShopSettings s = ShopSettings::built_in();
    auto url = shop_product::normalize_purchase_url(std::nullopt, s);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(shop_product::item_id_from_url(*url, ""), s.default_item_id);
    EXPECT_EQ(s.default_item_id.size(), 12u);
}

// One worker thread runs the commands. The recording launcher is shared with the registered
// command, so the test can read every address it was asked to open.
struct OpenInBrowserTest : ::testing::Test {
    Runtime runtime{1};
    Dispatcher dispatcher{runtime.executor()};
    std::shared_ptr<testing::RecordingLauncher> launcher =
        std::make_shared<testing::RecordingLauncher>();
    OpenInBrowserTest() {
        shop_product::register_shop_commands(dispatcher, launcher, test_settings());
    }
    std::string open(CommandPayload p) {
        return answer_text(testing::call(dispatcher, "open_shop_product_in_browser", std::move(p)));
    }
};

// A missing or null url, and even a non-object payload, open the default listing. Extra keys are
// ignored and the address is trimmed. Success answers JSON null and goes through open_and_wait.
TEST_F(OpenInBrowserTest, OpensTheCheckedAddressAndWaitsForTheLauncher) {
    const std::string listing = "https://item.shop.test/item.htm?id=738204615927&ns=1";
    EXPECT_EQ(open(args("{}")), "null");
    EXPECT_EQ(open(args(R"({"url":null})")), "null");
    EXPECT_EQ(open(args("[1]")), "null");
    EXPECT_EQ(open(args(R"({"url":"  https://detail.mall.test/item.htm?id=9 ","extra":1})")),
              "null");
    EXPECT_EQ(launcher->waited,
              (std::vector<std::string>{listing, listing, listing,
                                        "https://detail.mall.test/item.htm?id=9"}));

    // Refused addresses, a wrong type and a bytes payload answer errors without reaching the
    // launcher, as the unchanged count of four afterwards confirms.
    EXPECT_EQ(open(args(R"({"url":"https://evil.test/"})")), "error: unsupported shop url");
    EXPECT_EQ(open(args(R"({"url":5})")),
              "error: invalid args `url` for command `open_shop_product_in_browser`: invalid type: "
              "integer `5`, expected a string");
    EXPECT_EQ(
        open(CommandPayload{Json::object(), true}),
        "error: command open_shop_product_in_browser expected a value for key url but the IPC "
        "call used a bytes payload");
    EXPECT_EQ(launcher->waited.size(), 4u);

    // A launcher error reaches the caller as its own text behind the error prefix.
    launcher->fail_with = "Launcher xdg-open failed with exit status: 4";
    EXPECT_EQ(open(args("{}")), "error: Launcher xdg-open failed with exit status: 4");
}

// The page has spaces around a key's colon, a <title> that the key overrides, a bare price, a
// place, a freight text that yields no note, and one listed image with a query.
const char* kPage = R"(<html><head><title>Ignored-淘宝网</title></head><body>
<script>var g = {"title" : "Tallo Davoduz 跑轮计数器", "price":"59.00", "location":"浙江杭州",
"freight":"快递 10.00", "auctionImages":["//img.alicdn.com/imgextra/a.jpg?w=400"]};</script></body></html>)";

// {purchase} is filled in per test because the address includes the server's port.
const char* kPageDetail =
    R"({"name":"Tallo Davoduz 跑轮计数器","price":"¥59.00","shipFrom":"浙江杭州","shippingNote":"—",)"
    R"("images":["https://img.alicdn.com/imgextra/a.jpg"],"purchaseUrl":"{purchase}","fromFallback":false})";

// The HTTPS server is started once for the suite, so pages put by one test remain for later ones
// and the request log keeps growing; tests therefore read only the newest requests.
struct ProductPageTest : ::testing::Test {
    static inline std::unique_ptr<HttpsServer> server;
    static void SetUpTestSuite() { server = std::make_unique<HttpsServer>(); }
    static void TearDownTestSuite() { server.reset(); }

    Runtime runtime{2};
    // Held by pointer so that start() can rebuild the dispatcher with different settings.
    std::unique_ptr<Dispatcher> dispatcher;

    // Both hosts name the one server by its port, and ca_file lets the client trust that server's
    // certificate.
    ShopSettings settings() {
        ShopSettings s = test_settings();
        // Both marketplaces on the one server: the certificate names both.
        s.item_host = "localhost:" + std::to_string(server->port());
        s.detail_host = "127.0.0.1:" + std::to_string(server->port());
        s.ca_file = server->ca();
        return s;
    }
    void SetUp() override { start(settings()); }
    void start(ShopSettings s) {
        dispatcher = std::make_unique<Dispatcher>(runtime.executor());
        shop_product::register_shop_commands(
            *dispatcher, std::make_shared<testing::RecordingLauncher>(), std::move(s));
    }
    std::string fetch(const std::string& url) {
        return answer_text(testing::call(*dispatcher, "fetch_shop_product_detail",
                                         CommandPayload{Json{{"url", url}}, false}));
    }
    std::string detail_host_url(const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(server->port()) + path;
    }
    // Replaces the 10-character placeholder once. Text without {purchase} makes find return npos,
    // and replace then throws std::out_of_range.
    static std::string with_purchase(std::string text, const std::string& purchase) {
        text.replace(text.find("{purchase}"), 10, purchase);
        return text;
    }
};

TEST_F(ProductPageTest, TheListingsPageIsReadWithBrowserHeaders) {
    server->put("item.htm", kPage);
    const std::string purchase = server->url("/item.htm?id=42&ns=1");
    EXPECT_EQ(fetch("  " + purchase + " "), with_purchase(kPageDetail, purchase));

    const auto requests = server->requests();
    ASSERT_FALSE(requests.empty());
    const Json& h = requests.back()["headers"];
    EXPECT_EQ(requests.back()["path"], "/item.htm?id=42&ns=1");
    EXPECT_EQ(h.value("User-Agent", ""),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/122.0.0.0 Safari/537.36");
    EXPECT_EQ(h.value("Accept", ""),
              "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    EXPECT_EQ(h.value("Accept-Language", ""), "zh-CN,zh;q=0.9,en;q=0.8");
    EXPECT_EQ(h.value("Referer", ""), "https://www.shop.test/");
}

TEST_F(ProductPageTest, AFailedFirstTryFallsBackToTheCanonicalItemPage) {
    server->put("item.htm", kPage);
    // The sister marketplace's page is missing; the plain item page of its id is read, and
    // the detail still names the address that was asked for.
    const std::string purchase = detail_host_url("/detail.htm?skuid=7&id=42");
    EXPECT_EQ(fetch(purchase), with_purchase(kPageDetail, purchase));
    const auto requests = server->requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2]["path"], "/detail.htm?skuid=7&id=42");
    // The second try takes its id from skuid, giving 7 rather than 42.
    EXPECT_EQ(requests.back()["path"], "/item.htm?id=7");
}

TEST_F(ProductPageTest, BothTriesFailingAnswerTheSecondsError) {
    EXPECT_EQ(fetch(detail_host_url("/nothing.htm?id=1")), "error: HTTP 404 Not Found");
    EXPECT_EQ(fetch("https://elsewhere.test/item.htm"), "error: unsupported shop url");
}

// The short page with the spaced login marker is refused by the parser, so the answer is the fixed
// fallback detail, still naming the requested address.
TEST_F(ProductPageTest, ALoginWallOrANamelessPageGivesTheFallback) {
    server->put("login.htm", R"(<html>{"action": "login"} <title>Wheel</title></html>)");
    const std::string purchase = server->url("/login.htm?id=1");
    EXPECT_EQ(fetch(purchase),
              R"({"name":"Tallo Davoduz 塔洛跑轮蓝牙计数器","price":"¥ —","shipFrom":"浙江",)"
              R"("shippingNote":"包邮","images":[],"purchaseUrl":")" +
                  purchase + R"(","fromFallback":true})");
}

TEST_F(ProductPageTest, InvalidUtf8IsReplacedNotRefused) {
    server->put("latin.htm", "{\"title\":\"Caf\xE9 wheel\"}");
    auto r = testing::call(*dispatcher, "fetch_shop_product_detail",
                           CommandPayload{Json{{"url", server->url("/latin.htm")}}, false});
    ASSERT_TRUE(r) << r.error();
    // The lone byte 0xE9 is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
    EXPECT_EQ((*r)["name"], "Caf\xEF\xBF\xBD wheel");
}

// Calls fetch_product_page directly through a coroutine runner, without the dispatcher, to see its
// raw error texts.
TEST_F(ProductPageTest, RedirectsTimeOutsAndSizeLimitsOfOnePage) {
    testing::CoroRunner runner;
    auto page = [&](ShopSettings s, const std::string& url) {
        return runner.run(shop_product::fetch_product_page(std::move(s), url));
    };
    server->put("item.htm", kPage);
    // Five redirects are followed and the final body is returned; six fail with the redirect error
    // naming the starting address.
    auto five = page(settings(), server->url("/_/redirect/5/item.htm"));
    ASSERT_TRUE(five) << five.error();
    EXPECT_EQ(*five, kPage);
    const std::string six = server->url("/_/redirect/6/item.htm");
    EXPECT_EQ(page(settings(), six).error(), "error following redirect for url (" + six + ")");

    ShopSettings quick = settings();
    // A 700 ms limit ends a body that stalls, and this is reported as a body error.
    quick.timeout = std::chrono::milliseconds(700);
    EXPECT_EQ(page(quick, server->url("/_/stall/10")).error(), "request or response body error");

    ShopSettings small = settings();
    // The 1001-byte body is requested in chunked form, so the limit has to hold while reading; it
    // exceeds the 1000-byte limit by one byte.
    small.max_page_bytes = 1000;
    EXPECT_EQ(page(small, server->url("/_/bytes/1001?chunked=1")).error(),
              "response body too large");
}

}  // namespace
}  // namespace corvalt
