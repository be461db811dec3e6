// The update configuration: the strict record reader, the choice of this platform's
// address and the checks, and fetch_remote_update_config through the real dispatcher
// against the loopback HTTPS server.
#include "app_update/update_config.h"

#include <gtest/gtest.h>

#include "app_update/update_commands.h"
#include "online_fixture.h"
#include "support/diag_capture.h"
#include "support/https_server.h"
#include "support/recording_sink.h"

namespace corvalt {
namespace {

using app_update::read_update_config;
using app_update::RemoteUpdateConfig;
using testing::answer_text;
using testing::HttpsServer;

// body is a std::string because one case is built by concatenation; an empty written text means
// the reader must refuse the body.
struct ReadCase {
    const char* name;
    std::string body;
    // The record written back as the interface sees it, or empty when refused.
    const char* written;
};

// version and downloadUrl are required texts, and the other texts may be null, meaning absent. The
// written record always lists every field, with null, or false for forceUpdate, for what was
// missing. Unknown keys of any shape are skipped even when repeated, but a known key given twice
// is refused even with equal values. Texts stay untrimmed, and an empty downloadUrl passes here
// because the checks come later.
TEST(UpdateRecordReader, AcceptsTheRecordAndRefusesEverythingElse) {
    const char* minimal =
        R"({"version":"1.2.0","updated":null,"notes":null,"notesZh":null,"notesEn":null,)"
        R"("downloadUrl":"https://d.test/a.deb","downloadUrlWindows":null,"downloadUrlMacos":null,)"
        R"("forceUpdate":false})";
    // Anything but a single object surrounded only by white space is refused. So are a byte-order
    // mark, a wrong type or null in a known key, invalid UTF-8 in a text, and 200 levels of
    // nesting even inside a skipped key.
    const ReadCase cases[] = {
        {"required keys only", R"({"version":"1.2.0","downloadUrl":"https://d.test/a.deb"})",
         minimal},
        {"null optional texts are absent ones",
         R"({"notes":null,"version":"1.2.0","downloadUrl":"https://d.test/a.deb","downloadUrlMacos":null})",
         minimal},
        {"white space around the object",
         " \t\r\n{\"version\":\"1.2.0\",\"downloadUrl\":\"https://d.test/a.deb\"}\n", minimal},
        {"unknown keys of any shape are skipped",
         R"({"x":{"a":[1,{"b":null}],"version":3},"version":"1.2.0","y":[[]],"downloadUrl":"https://d.test/a.deb","x":1})",
         minimal},
        {"every field, texts unchanged",
         R"({"version":" 2.0 ","updated":"2025-03-01","notes":"n","notesZh":"中文\n说明","notesEn":"e \"q\"",)"
         R"("downloadUrl":"","downloadUrlWindows":"https://w.test/a.exe","downloadUrlMacos":"https://m.test/a.dmg","forceUpdate":true})",
         R"({"version":" 2.0 ","updated":"2025-03-01","notes":"n","notesZh":"中文\n说明","notesEn":"e \"q\"",)"
         R"("downloadUrl":"","downloadUrlWindows":"https://w.test/a.exe","downloadUrlMacos":"https://m.test/a.dmg","forceUpdate":true})"},
        {"same key twice, equal values",
         R"({"version":"1","version":"1","downloadUrl":"https://d.test/a"})", ""},
        {"forceUpdate twice",
         R"({"version":"1","downloadUrl":"https://d.test/a","forceUpdate":true,"forceUpdate":true})",
         ""},
        {"a second object", R"({"version":"1","downloadUrl":"https://d.test/a"}{"version":"2"})",
         ""},
        {"trailing text", R"({"version":"1","downloadUrl":"https://d.test/a"} x)", ""},
        {"byte-order mark", "\xEF\xBB\xBF{\"version\":\"1\",\"downloadUrl\":\"https://d.test/a\"}",
         ""},
        {"version as a number", R"({"version":1.2,"downloadUrl":"https://d.test/a"})", ""},
        {"version null", R"({"version":null,"downloadUrl":"https://d.test/a"})", ""},
        {"downloadUrl as an object", R"({"version":"1","downloadUrl":{}})", ""},
        {"notes as a number", R"({"version":"1","downloadUrl":"https://d.test/a","notes":5})", ""},
        {"notes as an array", R"({"version":"1","downloadUrl":"https://d.test/a","notes":["x"]})",
         ""},
        {"forceUpdate null",
         R"({"version":"1","downloadUrl":"https://d.test/a","forceUpdate":null})", ""},
        {"forceUpdate as a text",
         R"({"version":"1","downloadUrl":"https://d.test/a","forceUpdate":"true"})", ""},
        {"forceUpdate as a number",
         R"({"version":"1","downloadUrl":"https://d.test/a","forceUpdate":1})", ""},
        {"no version", R"({"downloadUrl":"https://d.test/a"})", ""},
        {"only the macOS address", R"({"version":"1","downloadUrlMacos":"https://d.test/a"})", ""},
        {"an array on top", R"(["1","https://d.test/a"])", ""},
        {"a text on top", R"("x")", ""},
        {"empty body", "", ""},
        {"malformed", R"({"version":"1",)", ""},
        {"invalid UTF-8 in a text", "{\"version\":\"\xFF\",\"downloadUrl\":\"https://d.test/a\"}",
         ""},
        {"nesting past the limit",
         R"({"x":)" + std::string(200, '[') + std::string(200, ']') +
             R"(,"version":"1","downloadUrl":"https://d.test/a"})",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_update_config(c.body);
        if (std::string(c.written).empty()) {
            EXPECT_FALSE(r);
        } else {
            // ASSERT_TRUE leaves the whole test on the first case that is wrongly refused;
            // SCOPED_TRACE names it.
            ASSERT_TRUE(r) << r.error();
            // Comparing the written text checks the values and the fixed field order together.
            EXPECT_EQ(to_json_text(app_update::to_json(*r)), c.written);
        }
    }
}

// The platform addresses are optional so that both the absent and the present case can be tested.
struct ResolveCase {
    const char* name;
    std::optional<std::string> macos, windows;
    std::string generic;
    std::string version;
    const char* expected;  // the chosen address, or "error: ..."
};

TEST(UpdatePlatformAddress, TheGenericAddressTrimmedThenTheChecks) {
    const ResolveCase cases[] = {
        {"the generic one, trimmed; macOS and Windows unseen", "https://m.test/a.dmg", "ftp://w",
         " https://g.test/a.deb\u3000", "1", "https://g.test/a.deb"},
        {"a blank generic one is not replaced by another", "https://m.test/a.dmg",
         "https://w.test/a.exe", " \t", "1", "error: missing platform downloadUrl"},
        {"all absent, no version", std::nullopt, std::nullopt, "", "",
         "error: missing platform downloadUrl"},
        {"plain http", std::nullopt, std::nullopt, "http://g.test/a", "1",
         "error: downloadUrl must use HTTPS"},
        {"scheme in capitals", std::nullopt, std::nullopt, "HTTPS://g.test/a", "1",
         "error: downloadUrl must use HTTPS"},
        {"ends after https:/", std::nullopt, std::nullopt, "https:/", "1",
         "error: downloadUrl must use HTTPS"},
        {"blank version", std::nullopt, std::nullopt, "https://g.test/a", " \u3000",
         "error: missing version"},
        {"version with blanks passes", std::nullopt, std::nullopt, "https://g.test/a", " 1.0 ",
         "https://g.test/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteUpdateConfig config;
        config.version = c.version;
        config.download_url_macos = c.macos;
        config.download_url_windows = c.windows;
        config.download_url = c.generic;
        auto r = app_update::resolve_platform_download_url(config);
        // Validation runs only after resolution succeeds, so in the all-absent case the missing
        // address is reported rather than the missing version.
        if (r) r = app_update::validate_update_config(config);
        // On success the trimmed address has been written back into config.download_url, which is
        // the value the table expects.
        EXPECT_EQ(r ? config.download_url : "error: " + r.error(), c.expected);
        if (r) {
            // The platform fields stay as received.
            EXPECT_EQ(config.download_url_macos, c.macos);
            EXPECT_EQ(config.download_url_windows, c.windows);
        }
    }
    // Validation alone reports an empty address with its own text, distinct from resolution's
    // "missing platform downloadUrl".
    RemoteUpdateConfig no_url;
    no_url.version = "1";
    EXPECT_EQ(app_update::validate_update_config(no_url).error(), "missing downloadUrl");
}

// fetch_remote_update_config through the dispatcher, against the loopback server.
struct FetchConfigTest : ::testing::Test {
    // Shared by the suite, so each test puts its own paths and reads the accumulated request log.
    static inline std::unique_ptr<HttpsServer> server;
    static void SetUpTestSuite() { server = std::make_unique<HttpsServer>(); }
    static void TearDownTestSuite() { server.reset(); }

    Runtime runtime{2};
    testing::RecordingSink events;

    CommandResult fetch(const std::string& base,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        Dispatcher dispatcher(runtime.executor());
        app_update::UpdateSettings s;
        s.service_url = base;
        s.timeout = timeout;
        s.ca_file = server->ca();
        app_update::register_update_commands(dispatcher, events,
                                             std::make_shared<testing::RecordingLauncher>(), s);
        return testing::call(dispatcher, "fetch_remote_update_config");
    }
};

// The generic address is trimmed, while version and the macOS address keep their blanks, and
// unknown keys are dropped. The info log shows the untrimmed version, hence the two spaces before
// force.
TEST_F(FetchConfigTest, AnswersTheRecordWithTheLinuxAddressTrimmed) {
    server->put(
        "svc/v1/update/config",
        R"({"version":" 2.0.0 ","notesEn":"Faster","downloadUrl":" https://g.test/Corvalt.deb\n",)"
        R"("downloadUrlMacos":"  https://m.test/Corvalt.dmg ","forceUpdate":true,"extra":[1]})");
    testing::DiagCapture diag;
    auto r = fetch(server->url("/svc/"));
    EXPECT_EQ(
        answer_text(r),
        R"({"version":" 2.0.0 ","updated":null,"notes":null,"notesZh":null,"notesEn":"Faster",)"
        R"("downloadUrl":"https://g.test/Corvalt.deb","downloadUrlWindows":null,)"
        R"("downloadUrlMacos":"  https://m.test/Corvalt.dmg ","forceUpdate":true})");
    EXPECT_TRUE(
        diag.has(diag::Level::Info, "fetch_remote_update_config: version= 2.0.0  force=true"));

    Json headers;
    // The server keeps every request of the suite, so the loop ends up with the headers of the
    // last request on this path.
    for (const auto& req : server->requests())
        if (req["path"] == "/svc/v1/update/config") headers = req["headers"];
    // The config request asks for no cached copy and, unlike the product page fetch, carries no
    // User-Agent.
    EXPECT_EQ(headers.value("Cache-Control", ""), "no-cache");
    EXPECT_EQ(headers.value("Accept", ""), "*/*");
    EXPECT_FALSE(headers.contains("User-Agent"));
}

TEST_F(FetchConfigTest, FailuresAnswerTheirTexts) {
    server->put("bad/v1/update/config",
                R"({"version":"1","version":"1","downloadUrl":"https://g.test/a"})");
    server->put("noaddr/v1/update/config", R"({"version":"","downloadUrl":" "})");
    server->put("http/v1/update/config", R"({"version":"1","downloadUrl":"http://g.test/a.deb"})");
    // 1 << 20 filler bytes make the body larger than a mebibyte, past the size limit.
    server->put("big/v1/update/config",
                R"({"version":"1","downloadUrl":"https://g.test/a","pad":")" +
                    std::string(1 << 20, 'x') + "\"}");
    // The config at the root; the three-redirect case answers exactly this record.
    server->put("v1/update/config", R"({"version":"3","downloadUrl":"https://g.test/a.deb"})");
    // Non-success statuses answer HTTP with the code and reason, 304 included, and 599 gets a
    // placeholder reason. Reader refusals and size overruns are wrapped as invalid JSON, while the
    // checks answer their own texts. Transport failures are wrapped as request failed and name the
    // full config address.
    struct Case {
        std::string base;
        std::string expected;
    } cases[] = {
        {server->url("/_/status/404"), "error: HTTP 404 Not Found"},
        {server->url("/_/status/304"), "error: HTTP 304 Not Modified"},
        {server->url("/_/status/599"), "error: HTTP 599 <unknown status code>"},
        {server->url("/bad"), "error: invalid JSON: error decoding response body"},
        {server->url("/noaddr"), "error: missing platform downloadUrl"},
        {server->url("/http"), "error: downloadUrl must use HTTPS"},
        {server->url("/big"), "error: invalid JSON: response body too large"},
        {server->url("/_/redirect/3"),
         R"({"version":"3","updated":null,"notes":null,"notesZh":null,)"
         R"("notesEn":null,"downloadUrl":"https://g.test/a.deb",)"
         R"("downloadUrlWindows":null,"downloadUrlMacos":null,"forceUpdate":false})"},
        {server->url("/_/http-redirect"),
         "error: request failed: error following redirect for url (" +
             server->url("/_/http-redirect/v1/update/config") + ")"},
        {"https://127.0.0.1:1",
         "error: request failed: error sending request for url "
         "(https://127.0.0.1:1/v1/update/config)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(answer_text(fetch(c.base)), c.expected);
    }
}

// 700 ms is the whole limit here. The stall surfaces while the body is read, so it is reported
// under the invalid JSON prefix.
TEST_F(FetchConfigTest, ABodyThatStallsIsCutOffByTheTimeOut) {
    // Headers at once, then a body that never ends.
    EXPECT_EQ(answer_text(fetch(server->url("/_/stall/10"), std::chrono::milliseconds(700))),
              "error: invalid JSON: request or response body error");
}

}  // namespace
}  // namespace corvalt
