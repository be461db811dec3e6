/*
 * Exercises the app-log commands through the Dispatcher, the way a front end calls them. Each test
 * invokes a command by name with JSON arguments and waits for the answer delivered to a callback.
 * The fixture registers the commands on a one-thread runtime, using the folders, clock and
 * recording launcher of the LogTest fixture.
 */
#include <future>

#include "core/dispatcher.h"
#include "core/runtime.h"
#include "log_test_support.h"
#include "support/wait.h"

namespace corvalt::app_log::testing {
namespace {

struct CommandTest : LogTest {
    Runtime runtime{1};
    Dispatcher dispatcher{runtime.executor()};
    std::shared_ptr<AppLogState> state;
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();

    void SetUp() override {
        LogTest::SetUp();
        state = std::make_shared<AppLogState>(log_dir, clock.fn());
        // The state shares the fixture's log folder and clock, so the expected lines match those
        // of the direct tests.
        register_app_log_commands(dispatcher, state, data_dir, launcher);
    }

    CommandResult call(const std::string& name, const char* args = "{}") {
        // The promise is held behind a shared_ptr so the callback lambda stays copyable; a promise
        // itself cannot be copied.
        auto p = std::make_shared<std::promise<CommandResult>>();
        auto answer = p->get_future();
        // invoke answers false for an unknown command, and that becomes the dispatcher's not-found
        // text.
        if (!dispatcher.invoke(name, CommandPayload{Json::parse(args)},
                               [p](CommandResult r) { p->set_value(std::move(r)); }))
            return tl::unexpected(Dispatcher::not_found_text(name));
        return corvalt::testing::get_within(answer, "the answer to " + name);
    }
};

TEST_F(CommandTest, SetLogEnabledArgumentErrorsLeaveTheSwitchAlone) {
    struct Case {
        const char* args;
        const char* error;
    } cases[] = {
        {"{}", "command set_log_enabled missing required key enabled"},
        {R"({"other":false})", "command set_log_enabled missing required key enabled"},
        {R"({"enabled":"false"})",
         "invalid args `enabled` for command `set_log_enabled`: invalid type: string \"false\", "
         "expected a boolean"},
        {R"({"enabled":0})",
         "invalid args `enabled` for command `set_log_enabled`: invalid type: integer `0`, "
         "expected a boolean"},
    };
    // Each case checks that a missing key or a value of the wrong type, even the string "false" or
    // the number 0, is rejected before anything changes: the switch stays on and no data folder is
    // created.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = call("set_log_enabled", c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(logging_enabled.load());
        EXPECT_FALSE(fs::exists(data_dir));
    }
}

TEST_F(CommandTest, SwitchRoundTripThroughTheDispatcher) {
    EXPECT_EQ(call("get_log_enabled").value(), Json(true));
    // Unknown keys such as "extra" are ignored.
    EXPECT_EQ(call("set_log_enabled", R"({"enabled":false,"extra":1})").value(), Json(nullptr));
    EXPECT_EQ(call("get_log_enabled").value(), Json(false));
    EXPECT_EQ(read_text(data_dir / "log_enabled"), "0");
    EXPECT_EQ(call("set_log_enabled", R"({"enabled":true})").value(), Json(nullptr));
    EXPECT_EQ(call("get_log_enabled").value(), Json(true));
    EXPECT_EQ(read_text(data_dir / "log_enabled"), "1");
    EXPECT_EQ(lines_of(log_dir / "2025-03-09.log"),
              (std::vector<std::string>{"[2025-03-09 14:05:07.042] [INFO] logging disabled",
                                        "[2025-03-09 14:05:07.042] [INFO] logging enabled"}));
}

TEST_F(CommandTest, FolderCommands) {
    EXPECT_EQ(call("get_log_dir").value(), Json(log_dir.string()));
    // Clearing a folder that does not exist yet answers 0.
    EXPECT_EQ(call("clear_log_files").value(), Json(0));

    write_log(*state, "INFO", "one");
    write_text(log_dir / "2025-01-01.log", "x");
    auto cleared = call("clear_log_files");
    ASSERT_TRUE(cleared);
    // Today's file plus the extra dated file make 2, and the count comes back as a JSON number.
    EXPECT_EQ(cleared->dump(), "2");

    EXPECT_EQ(call("open_log_dir").value(), Json(nullptr));
    EXPECT_EQ(launcher->opened, std::vector<std::string>{log_dir.string()});
    // The launcher's failure text passes through the command unchanged.
    launcher->fail_with = "Launcher xdg-open failed with exit status: 2";
    auto failed = call("open_log_dir");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Launcher xdg-open failed with exit status: 2");
}

}  // namespace
}  // namespace corvalt::app_log::testing
