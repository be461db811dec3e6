/*
 * Exercises Dispatcher on a Runtime. The fixture registers synchronous handlers, and call()
 * invokes a command by name and waits on a promise for the reply callback. When invoke reports no
 * such name, call() returns not_found_text instead. The tests check how typed arguments are read
 * and which error texts result. They also check unreadable payloads, asynchronous handlers run as
 * runtime tasks, and handlers that throw.
 */
#include "core/dispatcher.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "core/runtime.h"
#include "support/wait.h"

namespace corvalt {
namespace {

struct Fixture : ::testing::Test {
    Runtime runtime{2};
    Dispatcher dispatcher{runtime.executor()};

    Fixture() {
        // Returns the enabled flag. A missing key, a wrong type or null is returned as the error
        // from get.
        dispatcher.add("set_flag", [](const CommandArgs& a) -> CommandResult {
            auto enabled = a.get<bool>("enabled");
            if (!enabled) return tl::unexpected(enabled.error());
            return Json(*enabled);
        });
        dispatcher.add("opt_ids", [](const CommandArgs& a) -> CommandResult {
            // An absent key and an explicit null both read as an empty optional, answered with
            // null.
            auto ids = a.get<std::optional<std::vector<std::string>>>("deviceIds");
            if (!ids) return tl::unexpected(ids.error());
            return *ids ? Json(**ids) : Json(nullptr);
        });
        // Reads deviceId and then name, returning the first error found, so the order in which
        // parameters are checked is visible.
        dispatcher.add("two", [](const CommandArgs& a) -> CommandResult {
            auto id = a.get<std::string>("deviceId");
            if (!id) return tl::unexpected(id.error());
            auto name = a.get<std::string>("name");
            if (!name) return tl::unexpected(name.error());
            return Json(*id + "/" + *name);
        });
        dispatcher.add("fails", [](const CommandArgs&) -> CommandResult {
            return tl::unexpected(std::string("设备 ID 不能为空"));
        });
    }

    // The call's answer, or the framework's text when the name is no command.
    CommandResult call(const std::string& name, CommandPayload payload) {
        // The promise is shared with the callback so that it stays alive whenever and wherever the
        // reply is delivered.
        auto p = std::make_shared<std::promise<CommandResult>>();
        auto answer = p->get_future();
        bool found = dispatcher.invoke(name, std::move(payload),
                                       [p](CommandResult r) { p->set_value(std::move(r)); });
        // invoke returns false for an unknown name and gives no reply, so the error text is built
        // here.
        if (!found) return tl::unexpected(Dispatcher::not_found_text(name));
        return testing::get_within(answer, "the answer to " + name);
    }
};

struct Case {
    const char* name;
    const char* command;
    const char* args;
    bool bytes;
    bool ok;
    const char* expected;  // JSON text of the answer, or the error text
};

TEST_F(Fixture, ConventionsTable) {
    // Arguments that are no object read as missing keys, and a bytes payload fails the first key
    // it is asked for. Names must match exactly: a different case, a trailing blank or a prefix is
    // not found.
    const Case cases[] = {
        {"reads a boolean", "set_flag", R"({"enabled":true})", false, true, "true"},
        {"missing key", "set_flag", R"({})", false, false,
         "command set_flag missing required key enabled"},
        {"wrong type", "set_flag", R"({"enabled":"yes"})", false, false,
         "invalid args `enabled` for command `set_flag`: invalid type: string \"yes\", expected a "
         "boolean"},
        {"null for a required value", "set_flag", R"({"enabled":null})", false, false,
         "invalid args `enabled` for command `set_flag`: invalid type: null, expected a boolean"},
        {"arguments that are no object", "set_flag", R"("x")", false, false,
         "command set_flag missing required key enabled"},
        {"bytes payload", "set_flag", R"({})", true, false,
         "command set_flag expected a value for key enabled but the IPC call used a bytes "
         "payload"},
        {"extra keys are ignored", "set_flag", R"({"enabled":false,"other":1})", false, true,
         "false"},
        {"optional absent", "opt_ids", R"({})", false, true, "null"},
        {"optional null", "opt_ids", R"({"deviceIds":null})", false, true, "null"},
        {"optional present", "opt_ids", R"({"deviceIds":["a","b"]})", false, true, R"(["a","b"])"},
        {"optional of wrong type", "opt_ids", R"({"deviceIds":[1]})", false, false,
         "invalid args `deviceIds` for command `opt_ids`: invalid type: integer `1`, expected a "
         "string"},
        {"first failing parameter wins", "two", R"({"name":5})", false, false,
         "command two missing required key deviceId"},
        {"second parameter checked after the first", "two", R"({"deviceId":"x","name":5})", false,
         false, "invalid args `name` for command `two`: invalid type: integer `5`, expected a string"},
        {"error passes through unchanged", "fails", R"({})", false, false, "设备 ID 不能为空"},
        {"case differs", "Set_flag", R"({})", false, false, "Command Set_flag not found"},
        {"trailing blank", "set_flag ", R"({})", false, false, "Command set_flag  not found"},
        {"prefix", "set_fla", R"({})", false, false, "Command set_fla not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(c.command, CommandPayload{Json::parse(c.args), c.bytes});
        ASSERT_EQ(r.has_value(), c.ok) << (r ? to_json_text(*r) : r.error());
        if (c.ok)
            EXPECT_EQ(to_json_text(*r), c.expected);
        else
            EXPECT_EQ(r.error(), c.expected);
    }
}

TEST_F(Fixture, UnreadableArgumentsAreAnArgumentErrorOnceTheNameIsFound) {
    bool ran = false;
    dispatcher.add("no_params", [&ran](const CommandArgs&) -> CommandResult {
        ran = true;
        return Json(nullptr);
    });
    // 300 nested arrays exceed the parser's recursion limit.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    struct Case {
        const char* name;
        const char* command;
        std::string args;
        std::string expected_start;
    };
    // From text, arguments are parsed only after the name is found. Even an ignored key, or a
    // command with no parameters, then fails, while an unknown name fails before any parsing.
    const Case cases[] = {
        {"too deep", "set_flag", R"({"enabled":)" + deep + "}",
         "invalid args `enabled` for command `set_flag`: recursion limit exceeded"},
        {"lone surrogate in a read argument", "set_flag", R"({"enabled":"\ud800"})",
         "invalid args `enabled` for command `set_flag`: parse error at line 1, column 19"},
        {"lone surrogate in an ignored argument", "set_flag", R"({"enabled":true,"x":"\udc00"})",
         "invalid args `x` for command `set_flag`: parse error"},
        {"lone surrogate in a key", "set_flag", R"({"enabled":true,"\ud800":1})",
         "invalid args for command `set_flag`: parse error"},
        {"a command without parameters", "no_params", R"({"x":)" + deep + "}",
         "invalid args `x` for command `no_params`: recursion limit exceeded"},
        {"the name is looked up first", "nope", R"({"enabled":)" + deep + "}",
         "Command nope not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(c.command, CommandPayload::from_text(c.args));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().substr(0, c.expected_start.size()), c.expected_start) << r.error();
    }
    // No handler ran for any unreadable payload.
    EXPECT_FALSE(ran);
    // Readable text reads as before.
    auto r = call("set_flag", CommandPayload::from_text(R"({"enabled":true})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Json(true));
}

TEST_F(Fixture, AsyncCommandAnswersFromTheRuntimeAndDoesNotBlockSyncOnes) {
    std::promise<void> release;
    auto released = release.get_future().share();
    dispatcher.add_async("slow", [released](CommandArgs a) -> asio::awaitable<CommandResult> {
        auto id = a.get<std::string>("deviceId");
        if (!id) co_return tl::unexpected(id.error());
        // Bounded, so a failed test cannot leave a runtime thread blocked for ever.
        released.wait_for(std::chrono::seconds(30));
        co_return Json(*id);
    });
    auto slow_reply = std::make_shared<std::promise<CommandResult>>();
    auto slow = slow_reply->get_future();
    ASSERT_TRUE(dispatcher.invoke("slow", CommandPayload{Json{{"deviceId", "d1"}}},
                                  [slow_reply](CommandResult r) {
                                      slow_reply->set_value(std::move(r));
                                  }));
    // A synchronous command is answered while the asynchronous one is held.
    auto fast = call("set_flag", CommandPayload{Json{{"enabled", true}}});
    EXPECT_TRUE(fast);
    // A zero wait shows the slow answer is still pending after the fast one arrived.
    EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release.set_value();
    auto r = testing::get_within(slow, "the answer to slow");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Json("d1"));
}

TEST_F(Fixture, AsyncErrorIsAnsweredOnceFromATaskOnTheRuntime) {
    std::atomic<int> runs{0};
    std::promise<std::thread::id> ran_on;
    auto thread_of_run = ran_on.get_future();
    dispatcher.add_async("needs_id", [&](CommandArgs a) -> asio::awaitable<CommandResult> {
        ++runs;
        ran_on.set_value(std::this_thread::get_id());
        auto id = a.get<std::string>("deviceId");
        if (!id) co_return tl::unexpected(id.error());
        co_return Json(*id);
    });
    // An empty payload lacks deviceId. The error comes back through the asynchronous path after
    // one run.
    auto r = call("needs_id", CommandPayload{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "command needs_id missing required key deviceId");
    EXPECT_EQ(runs.load(), 1);
    // The handler ran on a thread other than the test's, so it was a task on the runtime.
    EXPECT_NE(testing::get_within(thread_of_run, "the task"), std::this_thread::get_id());
}

TEST_F(Fixture, ThrowingHandlerIsStillAnswered) {
    dispatcher.add("throws", [](const CommandArgs&) -> CommandResult {
        throw std::runtime_error("boom");
    });
    auto r = call("throws", CommandPayload{});
    ASSERT_FALSE(r);
    // The exception's message becomes the error text of the answer.
    EXPECT_EQ(r.error(), "boom");
}

}  // namespace
}  // namespace corvalt
