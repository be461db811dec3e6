#include "app_update/exit_app.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>

namespace corvalt::app_update {

void register_exit_command(Dispatcher& dispatcher, platform::Host& host,
                           std::chrono::milliseconds delay) {
    dispatcher.add_async("exit_app", [&host, delay](CommandArgs) -> asio::awaitable<CommandResult> {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
        host.post([&host] {
            if (host.has_main_window()) {
                host.close_main_window();
            } else {
                std::fflush(nullptr);
                std::_Exit(0);
            }
        });
        co_return Json(nullptr);
    });
}

}  // namespace corvalt::app_update
