/*
 * Tests the exit_app command, registered on a Dispatcher that runs on a one-thread Runtime and
 * invoked through call_exit. FakeHost keeps posted work in a queue until run_posted() runs it, so
 * a test can check that the window is closed only when the main loop runs that work, not from the
 * runtime thread. When the host reports no main window, the death test expects the whole process
 * to end with code zero. A 1 ms delay replaces kExitAppDelay at registration, and a separate test
 * pins that constant.
 */
#include "app_update/exit_app.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>

#include "core/runtime.h"
#include "support/wait.h"

namespace corvalt {
namespace {

// Runs posted work when the test says so, as the main loop would.
class FakeHost : public platform::Host {
public:
    // has_window sets what has_main_window() reports, which decides whether exit_app closes the
    // window or ends the process.
    explicit FakeHost(bool has_window) : window_(has_window) {}
    int run(std::function<void()>) override { return 0; }
    void post(std::function<void()> fn) override {
        std::lock_guard lock(m_);
        posted_.push_back(std::move(fn));
    }
    bool set_title(const std::string&) override { return true; }
    bool has_main_window() const override { return window_; }
    void close_main_window() override { ++closes; }
    std::shared_ptr<platform::SaveDialog> save_dialog() override { return nullptr; }
    bool emit(std::string_view, const Json&) override { return true; }

    // Swaps the queue out under the lock and runs it unlocked, so work that posts more work lands
    // in the next batch and does not deadlock on m_.
    void run_posted() {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(m_);
            work.swap(posted_);
        }
        for (auto& fn : work) fn();
    }
    size_t posted() {
        std::lock_guard lock(m_);
        return posted_.size();
    }
    int closes = 0;

private:
    bool window_;
    std::mutex m_;
    std::deque<std::function<void()>> posted_;
};

// The promise is held by a shared_ptr in the callback, so it stays alive even if the answer comes
// after get_within has given up. EXPECT_TRUE checks that the dispatcher accepted the command name.
CommandResult call_exit(Dispatcher& d) {
    auto p = std::make_shared<std::promise<CommandResult>>();
    auto answer = p->get_future();
    EXPECT_TRUE(d.invoke("exit_app", CommandPayload{}, [p](CommandResult r) { p->set_value(r); }));
    return testing::get_within(answer, "the answer to exit_app");
}

TEST(ExitApp, AnswersNullAndClosesTheMainWindowOnTheMainThread) {
    Runtime runtime(1);
    Dispatcher dispatcher(runtime.executor());
    FakeHost host(true);
    // A 1 ms delay keeps the test fast in place of the product's quarter-second wait.
    app_update::register_exit_command(dispatcher, host, std::chrono::milliseconds(1));
    auto r = call_exit(dispatcher);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Json(nullptr));
    // Nothing is closed from the runtime thread itself: the close waits for the main loop.
    EXPECT_EQ(host.closes, 0);
    ASSERT_EQ(host.posted(), 1u);
    host.run_posted();
    EXPECT_EQ(host.closes, 1);
}

TEST(ExitApp, TheProductWaitsAQuarterSecond) {
    EXPECT_EQ(app_update::kExitAppDelay, std::chrono::milliseconds(250));
}

TEST(ExitAppDeathTest, WithoutAWindowTheProcessEndsWithCodeZero) {
    // The threadsafe style re-runs the test binary for the child instead of forking a process that
    // already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Runtime runtime(1);
            Dispatcher dispatcher(runtime.executor());
            FakeHost host(false);
            app_update::register_exit_command(dispatcher, host, std::chrono::milliseconds(1));
            call_exit(dispatcher);
            host.run_posted();
            std::_Exit(3);  // not reached when exit_app ends the process
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvalt
