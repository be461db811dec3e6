// The HTTP client against the real loopback HTTPS server: statuses, redirect limits,
// HTTPS-only redirects, bodies with and without a length, empty, broken, stalled and
// oversized bodies, certificate checks and the headers that go out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "online_fixture.h"
#include "platform/http.h"
#include "support/https_server.h"
#include "support/run_coro.h"

namespace corvalt {
namespace {

namespace http = platform::http;
using testing::HttpsServer;

// Builds n bytes where byte i is i mod 256, so pattern(300) is a full 0..255 run followed by
// 0..43. The tests expect the server's /_/bytes routes to serve this same sequence, so a dropped,
// repeated or reordered piece shows up as a mismatch.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 256);
    return s;
}

// A single loopback HTTPS server is shared by every test in the suite. It starts before the first
// test and is destroyed after the last. Each test gets its own CoroRunner to run the client's
// coroutines and hand back their result.
struct HttpClientTest : ::testing::Test {
    static inline std::unique_ptr<HttpsServer> server;
    static void SetUpTestSuite() { server = std::make_unique<HttpsServer>(); }
    static void TearDownTestSuite() { server.reset(); }

    testing::CoroRunner runner;

    // Points the client at the shared server's CA file, with a 20 second timeout and at most 10
    // redirects unless a test passes others. Tests clear or replace ca_file to provoke certificate
    // failures.
    http::ClientSettings settings(std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                  long redirects = 10) {
        http::ClientSettings s;
        s.timeout = timeout;
        s.max_redirects = redirects;
        s.ca_file = server->ca();
        return s;
    }

    // Builds a fresh client from the settings and runs one text fetch through the runner. The body
    // cap defaults to 1 << 20 = 1048576 bytes, and the extra headers go with this request only.
    // The coroutine lambda captures by reference, which holds because runner.run returns the
    // finished result before fetch returns.
    tl::expected<http::TextResponse, http::Failure> fetch(const std::string& url,
                                                          http::ClientSettings s,
                                                          std::uint64_t cap = 1 << 20,
                                                          http::Headers headers = {}) {
        auto client = http::Client::build(std::move(s));
        EXPECT_TRUE(client) << client.error();
        return runner.run(
            [&]() -> asio::awaitable<tl::expected<http::TextResponse, http::Failure>> {
                co_return co_await http::fetch_text(*client, url, std::move(headers), cap);
            }());
    }
};

// One row of the route table: the route on the shared server, then the redirect limit and body cap
// to use, then the expected outcome.
struct RouteCase {
    const char* route;
    long redirects;
    std::uint64_t cap;
    // Expected: a status with the body's size and whether a length was announced, or a
    // failure kind with its text ("{url}" stands for the requested address).
    long status;
    std::size_t body;
    bool has_length;
    http::Failure::Kind kind;
    const char* failure;
};

TEST_F(HttpClientTest, RoutesGiveTheirStatusBodyOrFailure) {
    using K = http::Failure::Kind;
    // A limit of 10 lets /_/redirect/10 succeed and fails /_/redirect/11, just as a limit of 5
    // does for 5 and 6, so the limit counts redirects allowed. A cap of 1000 admits exactly 1000
    // bytes and refuses 1001. A 304 has neither a length nor a body.
    const RouteCase cases[] = {
        {"/_/status/200", 10, 1 << 20, 200, 11, true, {}, nullptr},
        // Outside 200..299 the body is left unread.
        {"/_/status/404", 10, 1 << 20, 404, 0, true, {}, nullptr},
        {"/_/status/304", 10, 1 << 20, 304, 0, false, {}, nullptr},
        {"/_/status/599", 10, 1 << 20, 599, 0, true, {}, nullptr},
        {"/_/redirect/10/_/bytes/5", 10, 1 << 20, 200, 5, true, {}, nullptr},
        {"/_/redirect/11/_/bytes/5", 10, 1 << 20, 0, 0, false, K::Redirect,
         "error following redirect for url ({url})"},
        {"/_/redirect/5/_/bytes/5", 5, 1 << 20, 200, 5, true, {}, nullptr},
        {"/_/redirect/6/_/bytes/5", 5, 1 << 20, 0, 0, false, K::Redirect,
         "error following redirect for url ({url})"},
        {"/_/http-redirect/_/bytes/5", 10, 1 << 20, 0, 0, false, K::Redirect,
         "error following redirect for url ({url})"},
        {"/_/bytes/70000?chunked=1", 10, 1 << 20, 200, 70000, false, {}, nullptr},
        {"/_/bytes/0", 10, 1 << 20, 200, 0, true, {}, nullptr},
        {"/_/bytes/0?chunked=1", 10, 1 << 20, 200, 0, false, {}, nullptr},
        {"/_/bytes/1000", 10, 1000, 200, 1000, true, {}, nullptr},
        {"/_/bytes/1001", 10, 1000, 0, 0, false, K::Body, "response body too large"},
        {"/_/bytes/300000?chunked=1", 10, 100000, 0, 0, false, K::Body, "response body too large"},
        {"/_/truncate/100", 10, 1 << 20, 0, 0, false, K::Body, "request or response body error"},
        // A length far past the cap is refused before anything is set aside for it.
        {"/_/truncate/1000000000000000", 10, 1 << 20, 0, 0, false, K::Body,
         "response body too large"},
        {"/_/drop", 10, 1 << 20, 0, 0, false, K::Request, "error sending request for url ({url})"},
    };
    // Each row builds its own client with that row's redirect limit and cap, so no row inherits
    // another's settings.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        const std::string url = server->url(c.route);
        auto r = fetch(url, settings(std::chrono::seconds(20), c.redirects), c.cap);
        // A non-null failure text selects the failure branch, and the status, body and has_length
        // fields of that row are then ignored.
        if (c.failure) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, c.kind);
            std::string expected = c.failure;
            // Only the first "{url}" is replaced, by the full requested address; 5 is the length
            // of "{url}".
            if (auto at = expected.find("{url}"); at != std::string::npos)
                expected.replace(at, 5, url);
            EXPECT_EQ(r.error().text, expected);
            continue;
        }
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->head.status, c.status);
        EXPECT_EQ(r->body.size(), c.body);
        EXPECT_EQ(r->head.content_length.has_value(), c.has_length);
        // Content-Length is compared only for 200 rows, because the 404 and 599 rows announce a
        // length while their unread body stays empty.
        if (c.has_length && c.status == 200) {
            EXPECT_EQ(*r->head.content_length, c.body);
        }
    }
}

// The table's chunked row checks only the size. Here 200000 bytes without a length must match
// pattern byte for byte, proving every piece arrived in order.
TEST_F(HttpClientTest, ABodyWithoutLengthArrivesWholeAndInOrder) {
    auto r = fetch(server->url("/_/bytes/200000?chunked=1"), settings());
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, pattern(200000));
}

TEST_F(HttpClientTest, TheTimeOutCoversTheHeadAndTheBody) {
    using K = http::Failure::Kind;
    // Headers at once, then a body that never ends: cut off as a broken body.
    auto body = fetch(server->url("/_/stall/10"), settings(std::chrono::milliseconds(700)));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, K::Body);
    EXPECT_EQ(body.error().text, "request or response body error");
    // No head at all: the request itself fails.
    const std::string url = server->url("/_/stall-head");
    auto head = fetch(url, settings(std::chrono::milliseconds(700)));
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, K::Request);
    EXPECT_EQ(head.error().text, "error sending request for url (" + url + ")");
}

TEST_F(HttpClientTest, CertificatesMustNameTheHostAndChainToATrustedRoot) {
    // The system bundle does not hold the test CA.
    http::ClientSettings system_roots = settings();
    system_roots.ca_file.clear();
    const std::string url = server->url("/_/bytes/5");
    auto untrusted = fetch(url, system_roots);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().text, "error sending request for url (" + url + ")");

    // A second server whose certificate names another host. Its own CA is trusted, so the chain is
    // accepted and only the host name differs.
    HttpsServer wrong_host({"--cert-host", "wrong.example"});
    http::ClientSettings s = settings();
    s.ca_file = wrong_host.ca();
    const std::string wrong_url = wrong_host.url("/_/bytes/5");
    auto mismatch = fetch(wrong_url, s);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().kind, http::Failure::Kind::Request);
    EXPECT_EQ(mismatch.error().text, "error sending request for url (" + wrong_url + ")");
}

// Plain http to the same live server is refused with the same text as a connection failure. An
// address containing a space fails earlier, with the builder text.
TEST_F(HttpClientTest, OnlyHttpsAddressesAreRequested) {
    const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/_/bytes/5";
    auto r = fetch(url, settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "error sending request for url (" + url + ")");
    auto malformed = fetch("https://exa mple.test/x", settings());
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().text, "builder error");
}

// An unreadable CA path makes Client::build itself fail, before any request is made.
TEST_F(HttpClientTest, AnUnreadableCaFileFailsTheBuild) {
    http::ClientSettings s = settings();
    s.ca_file = server->dir() / "no-such-ca.pem";
    auto client = http::Client::build(s);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), "builder error");
}

// Each request uses its own path so the server's log can tell them apart. If a path repeated, the
// last matching log entry would win.
TEST_F(HttpClientTest, DefaultAndRequestHeadersGoOutAndLibcurlAddsOnlyAccept) {
    http::ClientSettings plain = settings();
    ASSERT_TRUE(fetch(server->url("/plain"), plain));
    http::ClientSettings custom = settings();
    custom.headers = {{"User-Agent", "Agent/1"}, {"Accept", "text/html"}};
    ASSERT_TRUE(fetch(server->url("/custom"), custom, 1 << 20, {{"Cache-Control", "no-cache"}}));

    Json plain_headers, custom_headers;
    for (const auto& r : server->requests()) {
        if (r["path"] == "/plain") plain_headers = r["headers"];
        if (r["path"] == "/custom") custom_headers = r["headers"];
    }
    EXPECT_EQ(plain_headers.value("Accept", ""), "*/*");
    EXPECT_FALSE(plain_headers.contains("User-Agent"));
    EXPECT_EQ(plain_headers.size(), 2u) << plain_headers.dump();  // Host and Accept
    // Client-wide headers from the settings and per-request headers both reach the server.
    EXPECT_EQ(custom_headers.value("User-Agent", ""), "Agent/1");
    EXPECT_EQ(custom_headers.value("Accept", ""), "text/html");
    EXPECT_EQ(custom_headers.value("Cache-Control", ""), "no-cache");
}

// A consumer that accepts the head and then refuses the first body piece. Its error text must come
// back unchanged as a Consumer failure, with no prefix added.
TEST_F(HttpClientTest, AConsumerCanStopTheTransferWithItsOwnText) {
    class Refusing : public http::BodyConsumer {
      public:
        tl::expected<bool, std::string> on_head(const http::Head&) override { return true; }
        tl::expected<void, std::string> on_body(std::string_view) override {
            return tl::unexpected(std::string("write file failed: disk full"));
        }
    } refusing;
    auto client = http::Client::build(settings());
    ASSERT_TRUE(client);
    // Calls Client::get directly with the consumer, without fetch_text or the coroutine runner.
    auto r = client->get(server->url("/_/bytes/5000"), {}, refusing, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::Failure::Kind::Consumer);
    EXPECT_EQ(r.error().text, "write file failed: disk full");
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    // Remembers whether the variable was set, and its old text, before overwriting it. This lets
    // the destructor tell "was set to empty" apart from "was unset".
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // Restores the old value, or removes the variable when there was none before.
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    // The pointer is kept as given, so the text it points at must outlive the object; the string
    // literals used here do.
    const char* name_;
    std::optional<std::string> old_;
};

// Both spellings of the proxy variable point at the server's proxy port, and both spellings of
// NO_PROXY are set empty. This keeps an inherited value from exempting the loopback host.
TEST(HttpClientProxy, TheProxyVariablesAreHonouredAndTheTunnelIsNotTheResponse) {
    HttpsServer server({"--connect-proxy"});
    ASSERT_GT(server.proxy_port(), 0);
    ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(server.proxy_port()));
    ScopedEnv lower("https_proxy", "http://127.0.0.1:" + std::to_string(server.proxy_port()));
    ScopedEnv none("NO_PROXY", "");
    ScopedEnv none_lower("no_proxy", "");

    http::ClientSettings s;
    s.ca_file = server.ca();
    testing::CoroRunner runner;
    // Each call builds its own client from the same settings and fetches one path through the
    // proxy.
    auto fetch = [&](const std::string& path) {
        auto client = http::Client::build(s);
        return runner.run(
            [&]() -> asio::awaitable<tl::expected<http::TextResponse, http::Failure>> {
                co_return co_await http::fetch_text(*client, server.url(path), {}, 1 << 20);
            }());
    };
    // The 404 must be the origin's answer carried through the tunnel, not the proxy's reply to
    // CONNECT.
    auto missing = fetch("/_/status/404");
    ASSERT_TRUE(missing) << missing.error().text;
    EXPECT_EQ(missing->head.status, 404);
    auto bytes = fetch("/_/bytes/5");
    ASSERT_TRUE(bytes) << bytes.error().text;
    EXPECT_EQ(bytes->head.status, 200);
    EXPECT_EQ(bytes->body, pattern(5));

    // The server logs each CONNECT with its whole request line as the path. Exactly two are
    // expected, one per fetch.
    int tunnels = 0;
    for (const auto& r : server.requests())
        if (r["path"] == "CONNECT " + server.host() + " HTTP/1.1") ++tunnels;
    EXPECT_EQ(tunnels, 2);
}

// Known codes give "code phrase". 599 has no standard phrase and gets the placeholder.
TEST(HttpStatusText, StandardPhraseOrUnknown) {
    EXPECT_EQ(http::status_text(200), "200 OK");
    EXPECT_EQ(http::status_text(304), "304 Not Modified");
    EXPECT_EQ(http::status_text(404), "404 Not Found");
    EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace corvalt
