/*
 * Registers exit_app. After the delay, it posts to the host a step that closes the main window or,
 * when no window is open, flushes all streams and exits at once.
 */
#include "app_update/exit_app.h"

#include "core/runtime.h"

#include <cstdio>
#include <cstdlib>

namespace corvalt::app_update {

void register_exit_command(Dispatcher& dispatcher, platform::Host& host,
                           std::chrono::milliseconds delay) {
    dispatcher.add_async("exit_app", [&host, delay](CommandArgs) -> asio::awaitable<CommandResult> {
        co_await sleep_for(delay);
        host.post([&host] {
            if (host.has_main_window()) {
                host.close_main_window();
            } else {
                std::fflush(nullptr);
                // _Exit runs no destructors or atexit handlers, hence the flush of every output
                // stream just before it.
                std::_Exit(0);
            }
        });
        co_return Json(nullptr);
    });
}

}  // namespace corvalt::app_update
