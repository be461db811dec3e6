// Installer download and launch: file names, progress values, and the whole command
// through the real dispatcher against the loopback HTTPS server, with signatures made by
// openssl and a launcher that records what it was asked to open.
#include "app_update/installer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app_update/signature.h"
#include "app_update/update_commands.h"
#include "app_update/update_config.h"
#include "online_fixture.h"
#include "support/diag_capture.h"
#include "support/https_server.h"
#include "support/recording_sink.h"

namespace corvalt {
namespace {

namespace fs = std::filesystem;
using testing::answer_text;
using testing::args;
using testing::dir_entries;
using testing::HttpsServer;

// The name is the last path piece, still percent-encoded as written, after trimming and dropping
// the query and fragment and resolving dot segments. The default name is used when the piece is
// empty, or is like "installer", or decodes to a dot name, a slash or a NUL. Encoded UTF-8 stays
// encoded, as the last row shows.
TEST(InstallerFileName, LastPathPieceAsWrittenOrTheFallback) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://d.test/dl/Corvalt-0.2.0.deb", "Corvalt-0.2.0.deb"},
        {"  https://d.test/dl/Corvalt%200.2.deb?token=a/b.c#part  ", "Corvalt%200.2.deb"},
        {"https://d.test/a/../b/./Corvalt.deb", "Corvalt.deb"},
        {"https://d.test/dl/", "Corvalt-update.deb"},
        {"https://d.test/dl/installer", "Corvalt-update.deb"},
        {"https://d.test", "Corvalt-update.deb"},
        {"https://d.test?x=a.deb", "Corvalt-update.deb"},
        {"not an address", "Corvalt-update.deb"},
        {"", "Corvalt-update.deb"},
        // Names that decode to something other than one plain file name.
        {"https://d.test/dl/.%2E", "Corvalt-update.deb"},
        {"https://d.test/dl/%2E.", "Corvalt-update.deb"},
        {"https://d.test/dl/..%2F..%2Fx.deb", "Corvalt-update.deb"},
        {"https://d.test/dl/a%2fb.deb", "Corvalt-update.deb"},
        {"https://d.test/dl/evil%00.deb", "Corvalt-update.deb"},
        {"https://d.test/dl/%E4%B8%AD.deb", "%E4%B8%AD.deb"},
    };
    for (const auto& [url, name] : cases)
        EXPECT_EQ(app_update::installer_file_name_from_url(url), name) << url;
}

// ".sig" is appended to the path, before the query. The query is kept for the signature request
// and the fragment is dropped.
TEST(InstallerSignatureAddress, SigAfterThePathQueryKeptFragmentDropped) {
    EXPECT_EQ(app_update::signature_url("https://d.test/a.deb"), "https://d.test/a.deb.sig");
    EXPECT_EQ(app_update::signature_url("https://d.test/a.deb?t=1#f"),
              "https://d.test/a.deb.sig?t=1");
    EXPECT_EQ(app_update::signature_url("https://d.test/a.deb#f"), "https://d.test/a.deb.sig");
}

// The percent is received * 100 / total, truncated: 999 of 1000 gives 99 and 1 of 3 gives 33. It
// is capped at 100 when more than the total arrives (1500 of 1000). It is null when the total is
// unknown or zero, so nothing is divided by zero.
TEST(InstallerProgress, PercentIsTruncatedAndBounded) {
    struct Case {
        std::uint64_t received;
        std::optional<std::uint64_t> total;
        const char* payload;
    } cases[] = {
        {0, std::nullopt, R"({"received":0,"total":null,"percent":null})"},
        {0, 0, R"({"received":0,"total":0,"percent":null})"},
        {0, 1000, R"({"received":0,"total":1000,"percent":0})"},
        {999, 1000, R"({"received":999,"total":1000,"percent":99})"},
        {1, 3, R"({"received":1,"total":3,"percent":33})"},
        {1000, 1000, R"({"received":1000,"total":1000,"percent":100})"},
        {1500, 1000, R"({"received":1500,"total":1000,"percent":100})"},
        {5, std::nullopt, R"({"received":5,"total":null,"percent":null})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_json_text(app_update::download_progress_payload(c.received, c.total)),
                  c.payload);
}

// Verifying an empty installer must fail on the signature match rather than on the key, which
// shows the built-in key is accepted as a key.
TEST(InstallerSettings, TheShippedKeyIsAP256PublicKey) {
    const auto s = app_update::UpdateSettings::built_in(std::filesystem::path("/cache"));
    // A signature of nothing fails on the signature, never on the key.
    auto r = app_update::verify_installer_signature(s.installer_public_key, {}, "MAYCAQECAQE=");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "signature does not match the installer");
    EXPECT_EQ(s.installer_max_bytes, 1073741824u);
    EXPECT_EQ(app_update::update_config_url(s), "https://updates.ru-duvud.com/v1/update/config");
}

// Deterministic bytes, (i * 7 + salt) mod 251, so different salts give different contents of the
// same size. For i = 1 and salt 2 the byte is 9. The signature cases rely on this.
std::string installer_bytes(std::size_t n, char salt = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + salt) % 251);
    return s;
}

// One server and one signing key serve the whole suite. Each test gets its own cache path,
// runtime, event sink, and a launcher that records paths instead of opening them.
struct InstallerTest : ::testing::Test {
    static inline std::unique_ptr<HttpsServer> server;
    static inline std::string public_key;
    static void SetUpTestSuite() {
        server = std::make_unique<HttpsServer>();
        public_key = server->make_signing_key();
    }
    static void TearDownTestSuite() { server.reset(); }

    // The cache is a child of a fresh temporary folder, so TearDown removes both, along with any
    // blocker file a test places beside it.
    fs::path cache = testing::make_temp_dir("corvalt-cache-") / "cache";
    Runtime runtime{2};
    testing::RecordingSink events;
    std::shared_ptr<testing::RecordingLauncher> launcher =
        std::make_shared<testing::RecordingLauncher>();
    std::unique_ptr<Dispatcher> dispatcher;

    void TearDown() override { fs::remove_all(cache.parent_path()); }

    // Default test settings: the server's CA, the suite's signing key, a 20 second timeout and
    // this test's cache.
    app_update::UpdateSettings settings() {
        app_update::UpdateSettings s;
        s.ca_file = server->ca();
        s.installer_public_key = public_key;
        s.timeout = std::chrono::seconds(20);
        s.cache_dir = cache;
        return s;
    }
    // Replaces the dispatcher and registers the update commands with these settings. The sink and
    // the launcher carry over, so tests that change settings call this again after SetUp's default
    // start.
    void start(app_update::UpdateSettings s) {
        dispatcher = std::make_unique<Dispatcher>(runtime.executor());
        app_update::register_update_commands(*dispatcher, events, launcher, std::move(s));
    }
    void SetUp() override { start(settings()); }

    // A served installer, signed unless told otherwise.
    std::string publish(const std::string& relative, const std::string& bytes, bool sign = true) {
        // put stores the bytes under the server root, and sign writes the matching .sig file
        // beside them; the .sig is what the no-signature case deletes.
        auto path = server->put(relative, bytes);
        if (sign) server->sign(path);
        return server->url("/" + relative);
    }
    // Both commands take a JSON object with one string key.
    CommandResult download(const std::string& url) {
        return testing::call(*dispatcher, "download_update_installer",
                             CommandPayload{Json{{"url", url}}, false});
    }
    CommandResult launch(const std::string& path) {
        return testing::call(*dispatcher, "launch_update_installer",
                             CommandPayload{Json{{"path", path}}, false});
    }
    // Progress events as compact JSON text, in the order the sink received them.
    std::vector<std::string> progress() {
        std::vector<std::string> out;
        for (const auto& p : events.payloads("update-download-progress"))
            out.push_back(to_json_text(p));
        return out;
    }
};

TEST_F(InstallerTest, AVerifiedDownloadIsSavedReportedAndOpened) {
    const std::string bytes = installer_bytes(300000);
    const std::string url = publish("dl/Corvalt-0.2.0.deb", bytes);
    testing::DiagCapture diag;
    // Spaces around the address are trimmed before the request is made and the file is named.
    auto r = download("  " + url + "  ");
    const fs::path saved = cache / "Corvalt-0.2.0.deb";
    // The answer is the saved path as a JSON string, and the cache holds only that file, so no
    // partial or temporary file is left behind.
    ASSERT_EQ(answer_text(r), Json(saved.string()).dump());
    EXPECT_EQ(testing::read_file(saved), bytes);
    EXPECT_EQ(dir_entries(cache), std::vector<std::string>{"Corvalt-0.2.0.deb"});
    EXPECT_TRUE(diag.has(diag::Level::Info, "download_update_installer: saved 300000 bytes to \"" +
                                                saved.string() + "\""));

    // 0 first, one event per piece with the count rising, the total throughout, then the
    // final count as the total.
    auto events_seen = events.payloads("update-download-progress");
    ASSERT_GE(events_seen.size(), 3u);
    EXPECT_EQ(to_json_text(events_seen.front()), R"({"received":0,"total":300000,"percent":0})");
    EXPECT_EQ(to_json_text(events_seen.back()),
              R"({"received":300000,"total":300000,"percent":100})");
    std::uint64_t last = 0;
    // Only the middle events are checked, each strictly above the one before. The last middle
    // event must already reach 300000, and the final event repeats that full count.
    for (std::size_t i = 1; i + 1 < events_seen.size(); ++i) {
        EXPECT_GT(events_seen[i]["received"].get<std::uint64_t>(), last);
        last = events_seen[i]["received"].get<std::uint64_t>();
        EXPECT_EQ(events_seen[i]["total"], 300000);
    }
    EXPECT_EQ(last, 300000u);

    // launch trims the path, including a trailing newline, and answers null once the launcher has
    // received it.
    EXPECT_EQ(answer_text(launch(" " + saved.string() + "\n")), "null");
    EXPECT_EQ(launcher->detached, std::vector<std::string>{saved.string()});
}

// Without a Content-Length, the first and middle events carry null total and percent. Only the
// last event, sent after the body is complete, uses the received count as the total.
TEST_F(InstallerTest, WithoutALengthTheEventsCarryNoTotalUntilTheLast) {
    const std::string url = publish("dl/Corvalt-chunked.deb", installer_bytes(70000));
    auto r = download(url + "?chunked=1");
    ASSERT_TRUE(r) << r.error();
    auto seen = progress();
    EXPECT_EQ(seen.front(), R"({"received":0,"total":null,"percent":null})");
    EXPECT_EQ(seen.back(), R"({"received":70000,"total":70000,"percent":100})");
    for (std::size_t i = 1; i + 1 < seen.size(); ++i)
        EXPECT_NE(seen[i].find(R"("total":null,"percent":null)"), std::string::npos);
}

TEST_F(InstallerTest, AnUnverifiedInstallerIsDeletedAndNeverOpened) {
    // An earlier verified download of the same name must survive a failed one.
    const std::string good = installer_bytes(5000, 1);
    const std::string url = publish("rel/Corvalt.deb", good);
    ASSERT_TRUE(download(url));
    const fs::path saved = cache / "Corvalt.deb";

    // Each case changes what the server holds and then downloads the same address again. The cases
    // run in order against that shared server state.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string expected;
    } cases[] = {
        {"signature of other bytes",
         [&] {
             // Signs bytes with salt 2, then serves salt-3 bytes under the same name, so the .sig
             // is valid but for other content.
             auto other = server->put("rel/Corvalt.deb", installer_bytes(5000, 2));
             server->sign(other);
             server->put("rel/Corvalt.deb", installer_bytes(5000, 3));
         },
         "installer signature check failed: signature does not match the installer"},
        {"no signature", [&] { fs::remove(server->root() / "rel/Corvalt.deb.sig"); },
         "installer signature check failed: signature download failed: HTTP 404 Not Found"},
        {"signature not Base64", [&] { server->put("rel/Corvalt.deb.sig", "not*base64!"); },
         "installer signature check failed: signature is not valid Base64"},
        {"signature too large",
         [&] { server->put("rel/Corvalt.deb.sig", std::string(100000, 'A')); },
         "installer signature check failed: signature download failed: response body too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // After each failure the earlier verified file is still the only entry and keeps its
        // original bytes, so a failed download never overwrites it.
        EXPECT_EQ(answer_text(download(url)), "error: " + c.expected);
        EXPECT_EQ(dir_entries(cache), std::vector<std::string>{"Corvalt.deb"});
        EXPECT_EQ(testing::read_file(saved), good);
    }
    // No failed download leads to a launch.
    EXPECT_TRUE(launcher->detached.empty());
    // The earlier verified installer can still be opened.
    EXPECT_EQ(answer_text(launch(saved.string())), "null");
    EXPECT_EQ(launcher->detached, std::vector<std::string>{saved.string()});
}

// A PEM block that holds no P-256 key fails the download after the transfer, and nothing is kept
// in the cache.
TEST_F(InstallerTest, AKeySettingThatIsNoP256KeyVerifiesNothing) {
    auto s = settings();
    s.installer_public_key = "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n";
    start(s);
    const std::string url = publish("dl/Corvalt-key.deb", installer_bytes(100));
    EXPECT_EQ(
        answer_text(download(url)),
        "error: installer signature check failed: the signing key setting is no P-256 public key");
    EXPECT_TRUE(dir_entries(cache).empty());
}

TEST_F(InstallerTest, FailedDownloadsLeaveNoFileAndAnswerTheirTexts) {
    const std::string host = server->url("");
    struct Case {
        const char* name;
        std::string url;
        std::string expected;
        std::vector<std::string> events;
    } cases[] = {
        {"blank", " \u3000", "download URL is empty", {}},
        {"plain http", "http://d.test/a.deb", "download URL must use HTTPS", {}},
        {"scheme in capitals", "HTTPS://d.test/a.deb", "download URL must use HTTPS", {}},
        {"status", host + "/_/status/404", "download HTTP 404 Not Found", {}},
        {"no response",
         "https://127.0.0.1:1/a.deb",
         "download request failed: error sending request for url (https://127.0.0.1:1/a.deb)",
         {}},
        {"redirect to http",
         host + "/_/http-redirect/a.deb",
         "download request failed: error following redirect for url (" + host +
             "/_/http-redirect/a.deb)",
         {}},
        {"empty body",
         host + "/_/bytes/0",
         "downloaded file is empty",
         {R"({"received":0,"total":0,"percent":null})"}},
        {"truncated body",
         host + "/_/truncate/100",
         "download stream failed: request or response body error",
         {R"({"received":0,"total":1100,"percent":0})",
          R"({"received":100,"total":1100,"percent":9})"}},
    };
    // "blank" includes a full-width space (U+3000), so trimming covers more than ASCII spaces. An
    // address whose scheme is in capitals is refused as not HTTPS. Address checks emit no events,
    // while the empty and truncated bodies show the events sent before failing: 100 of 1100 bytes
    // gives 9 percent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Events are cleared for each case so each row sees only its own progress.
        events.clear();
        EXPECT_EQ(answer_text(download(c.url)), "error: " + c.expected);
        EXPECT_EQ(progress(), c.events);
        EXPECT_TRUE(dir_entries(cache).empty());
    }
}

// With a 1000-byte cap, a 1001-byte installer fails with the same text whether its length is
// announced or only counted while streaming.
TEST_F(InstallerTest, AnInstallerPastTheCapIsRefused) {
    auto s = settings();
    s.installer_max_bytes = 1000;
    start(s);
    const std::string announced = publish("dl/Corvalt-big.deb", installer_bytes(1001));
    EXPECT_EQ(answer_text(download(announced)),
              "error: download stream failed: response body too large");
    EXPECT_EQ(answer_text(download(announced + "?chunked=1")),
              "error: download stream failed: response body too large");
    EXPECT_TRUE(dir_entries(cache).empty());
}

TEST_F(InstallerTest, ArgumentAndCacheFolderFailures) {
    EXPECT_EQ(answer_text(testing::call(*dispatcher, "download_update_installer", args("{}"))),
              "error: command download_update_installer missing required key url");
    EXPECT_EQ(
        answer_text(testing::call(*dispatcher, "download_update_installer", args(R"({"url":5})"))),
        "error: invalid args `url` for command `download_update_installer`: invalid type: "
        "integer `5`, expected a string");

    // A plain file where the cache's parent folder should be makes creating the cache fail with
    // the OS error text.
    const fs::path blocker = cache.parent_path() / "file";
    std::ofstream(blocker) << "x";
    auto s = settings();
    s.cache_dir = blocker / "cache";
    start(s);
    EXPECT_EQ(answer_text(download(server->url("/a.deb"))), "error: Not a directory (os error 20)");
    // cache_dir holds either a path or an error text, and a stored error is answered as it stands.
    s.cache_dir = tl::unexpected(std::string("could not resolve the home directory"));
    start(s);
    EXPECT_EQ(answer_text(download(server->url("/a.deb"))),
              "error: could not resolve the home directory");
}

// Both addresses map to the default name. The second download therefore finds that target already
// in progress and fails at once instead of waiting.
TEST_F(InstallerTest, ASecondDownloadToTheSameFileWaitsForNone) {
    auto s = settings();
    s.timeout = std::chrono::milliseconds(2500);
    start(s);
    // A body that stalls keeps the first download running; its name falls back to the
    // default, as does the second address's.
    auto first = std::make_shared<std::promise<CommandResult>>();
    ASSERT_TRUE(dispatcher->invoke("download_update_installer",
                                   CommandPayload{Json{{"url", server->url("/_/stall/10")}}, false},
                                   [first](CommandResult r) { first->set_value(std::move(r)); }));
    // Waits for the first progress event, so the first download is surely running before the
    // second starts.
    ASSERT_TRUE(testing::wait_until([&] { return !progress().empty(); }));

    const fs::path target = cache / "Corvalt-update.deb";
    EXPECT_EQ(answer_text(download(server->url("/other/Corvalt-update.deb"))),
              "error: installer download already in progress: " + target.string());
    auto f = first->get_future();
    // The 2500 ms timeout ends the stalled first download as a broken body, and its partial file
    // is removed.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answer_text(f.get()),
              "error: download stream failed: request or response body error");
    EXPECT_TRUE(dir_entries(cache).empty());
}

TEST_F(InstallerTest, OnlyAVerifiedUnchangedInstallerIsLaunched) {
    const std::string url = publish("dl/Corvalt-launch.deb", installer_bytes(2000));
    ASSERT_TRUE(download(url));
    const fs::path saved = cache / "Corvalt-launch.deb";
    const fs::path stranger = cache / "stranger.deb";
    // A file placed in the cache by hand is never verified, whatever its name.
    std::ofstream(stranger) << "not downloaded here";

    EXPECT_EQ(answer_text(launch(" \t")), "error: installer path is empty");
    EXPECT_EQ(answer_text(launch((cache / "missing.deb").string())),
              "error: installer not found: " + (cache / "missing.deb").string());
    // A directory, even after trimming, counts as an installer not found.
    EXPECT_EQ(answer_text(launch(" " + cache.string() + " ")),
              "error: installer not found: " + cache.string());
    EXPECT_EQ(answer_text(launch(stranger.string())),
              "error: installer not verified: " + stranger.string());
    EXPECT_EQ(
        answer_text(
            testing::call(*dispatcher, "launch_update_installer", args(R"({"path":null})"))),
        "error: invalid args `path` for command `launch_update_installer`: invalid type: null, "
        "expected a string");
    EXPECT_TRUE(launcher->detached.empty());

    // A launcher failure comes back as its own text under a prefix. The launcher still records the
    // path, which is the one entry checked at the end.
    launcher->fail_with = "No such file or directory (os error 2)";
    EXPECT_EQ(answer_text(launch(saved.string())),
              "error: launch installer failed: No such file or directory (os error 2)");
    launcher->fail_with.clear();

    // Replaced after the check: no longer the verified file.
    std::ofstream(saved, std::ios::app) << "tampered";
    // Appending to the file after it was verified makes it no longer verified, even at the same
    // path.
    EXPECT_EQ(answer_text(launch(saved.string())),
              "error: installer not verified: " + saved.string());
    EXPECT_EQ(launcher->detached, std::vector<std::string>{saved.string()});
}

}  // namespace
}  // namespace corvalt
