// The real launcher with a stand-in xdg-open on PATH: the target travels as one argument
// (no shell sees it), a slow opener is waited for only briefly and then reaped in the
// background, and a detached opener is not waited for at all.
#include "platform/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "online_fixture.h"
#include "support/https_server.h"

namespace corvalt {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::wait_until;

struct LauncherTest : ::testing::Test {
    fs::path dir;
    std::string saved_path;

    void SetUp() override {
        dir = testing::make_temp_dir("corvalt-launcher-");
        saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (dir.string() + ":" + saved_path).c_str(), 1);
        setenv("CORVALT_STUB_OUT", (dir / "out").c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", saved_path.c_str(), 1);
        unsetenv("CORVALT_STUB_OUT");
        fs::remove_all(dir);
    }

    // An xdg-open that runs this shell body.
    void stub(const std::string& body) {
        const fs::path p = dir / "xdg-open";
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
    }
};

TEST_F(LauncherTest, TheTargetIsOneArgumentThatNoShellInterprets) {
    stub(
        "printf '%s\\n' \"$#\" \"$1\" > \"$CORVALT_STUB_OUT.tmp\"; mv \"$CORVALT_STUB_OUT.tmp\" "
        "\"$CORVALT_STUB_OUT\"");
    const std::string target =
        "https://item.example.test/item.htm?id=1&x=$(touch pwned); echo `id` > pwned 'a b'";
    platform::ProcessLauncher launcher;
    ASSERT_TRUE(launcher.open_and_wait(target));
    EXPECT_EQ(read_file(dir / "out"), "1\n" + target + "\n");
    EXPECT_FALSE(fs::exists("pwned"));

    fs::remove(dir / "out");
    ASSERT_TRUE(launcher.open_detached(target));
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "out"); }));
    EXPECT_EQ(read_file(dir / "out"), "1\n" + target + "\n");
}

TEST_F(LauncherTest, AnOpenerThatKeepsRunningIsReleasedAndReapedLater) {
    // Like xdg-open without a desktop session: it runs until the browser it started ends.
    stub(
        "echo $$ > \"$CORVALT_STUB_OUT.tmp\"; mv \"$CORVALT_STUB_OUT.tmp\" \"$CORVALT_STUB_OUT\"; "
        "exec sleep 60");
    platform::ProcessLauncher launcher("xdg-open", std::chrono::milliseconds(200));
    auto done =
        std::async(std::launch::async, [&] { return launcher.open_and_wait("https://x.test/"); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(done.get());

    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "out"); }));
    const pid_t pid = std::stoi(read_file(dir / "out"));
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    // Reaped by the launcher: the process does not stay behind as a zombie.
    const fs::path proc = "/proc/" + std::to_string(pid);
    EXPECT_TRUE(wait_until([&] { return !fs::exists(proc); }));
}

TEST_F(LauncherTest, AFailureWithinTheWaitIsReported) {
    stub("exit 3");
    platform::ProcessLauncher launcher;
    auto r = launcher.open_and_wait("https://x.test/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Launcher xdg-open failed with exit status: 3");

    setenv("PATH", "/nonexistent", 1);
    auto missing = launcher.open_and_wait("https://x.test/");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvalt
