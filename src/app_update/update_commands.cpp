/*
 * Wires the update feature into the dispatcher: one shared, read-only InstallerServices bundle
 * carries the settings, the event sink, an installer store and the launcher, and each command
 * handler holds its own reference to it. The two asynchronous commands pass that reference by
 * value into free coroutines, so a running task keeps the bundle alive even after its handler
 * lambda is gone, while the launch command runs synchronously on the caller's thread.
 */
#include "app_update/update_commands.h"

#include "app_update/installer.h"
#include "app_update/update_config.h"

namespace corvalt::app_update {
namespace {

using Services = std::shared_ptr<const InstallerServices>;

// Free coroutines that take their state by value, so no task refers to a lambda capture.
asio::awaitable<CommandResult> fetch_config_command(Services s) {
    auto config = co_await fetch_remote_update_config(s->settings);
    if (!config) co_return tl::unexpected(config.error());
    co_return to_json(*config);
}

asio::awaitable<CommandResult> download_command(Services s, CommandArgs args) {
    auto url = args.get<std::string>("url");
    if (!url) co_return tl::unexpected(url.error());
    auto path = co_await download_update_installer(s, std::move(*url));
    if (!path) co_return tl::unexpected(path.error());
    co_return Json(*path);
}

}  // namespace

void register_update_commands(Dispatcher& dispatcher, EventSink& events,
                              std::shared_ptr<platform::Launcher> launcher,
                              UpdateSettings settings) {
    auto s = std::make_shared<InstallerServices>();
    s->settings = std::move(settings);
    s->events = &events;
    s->store = std::make_shared<InstallerStore>();
    s->launcher = std::move(launcher);
    Services services = s;

    dispatcher.add_async("fetch_remote_update_config",
                         [services](CommandArgs) { return fetch_config_command(services); });
    dispatcher.add_async("download_update_installer", [services](CommandArgs args) {
        return download_command(services, std::move(args));
    });
    dispatcher.add("launch_update_installer", [services](const CommandArgs& args) -> CommandResult {
        auto path = args.get<std::string>("path");
        if (!path) return tl::unexpected(path.error());
        auto launched = launch_update_installer(*services, *path);
        if (!launched) return tl::unexpected(launched.error());
        // Success carries no value, so the result is JSON null.
        return Json(nullptr);
    });
}

}  // namespace corvalt::app_update
