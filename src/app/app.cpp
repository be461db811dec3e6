#include "app/app.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "app_log/app_log.h"
#include "app_update/exit_app.h"
#include "app_update/update_commands.h"
#include "assets/assets.h"
#include "ble/ble_commands.h"
#include "ble/ble_services.h"
#include "ble/bluez/bluez_central.h"
#include "ble/metrics.h"
#include "build_config.h"
#include "db/profiles.h"
#include "db/schema.h"
#include "db/storage.h"
#include "app/context_thread.h"
#include "core/dispatcher.h"
#include "core/runtime.h"
#include "platform/dirs.h"
#include "platform/host.h"
#include "platform/launcher.h"
#include "shop_product/shop_product.h"

namespace corvalt {
namespace {

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;

struct ApplicationContext {
    platform::HostConfig host;
};

// The fixed configuration of the application: its window and the embedded asset set.
ApplicationContext build_application_context(const assets::AssetTable& table,
                                             const platform::AppDirs& dirs, bool automation) {
    ApplicationContext ctx;
    ctx.host.window = platform::WindowSpec{"main", build::kProductName, "index.html", 1480, 720,
                                           1400, 640};
    ctx.host.version = build::kVersion;
    ctx.host.automation = automation;
    ctx.host.serve = [&table](std::string_view path)
        -> tl::expected<platform::SchemeResponse, std::string> {
        auto served = assets::resolve_asset(table, path);
        if (!served) return tl::unexpected(served.error());
        return platform::SchemeResponse{std::move(served->bytes), std::move(served->mime)};
    };
    // Web data (local storage) lives beside the databases so it survives a restart.
    if (dirs.data) ctx.host.web_data_dir = *dirs.data / "webview";
    if (dirs.cache) ctx.host.web_cache_dir = *dirs.cache / "webview";
    return ctx;
}

// The BLE service reaches the daily log and the stored names only through these hooks.
void connect_ble_to_log_and_storage(ble::BleServices& ble, std::shared_ptr<app_log::AppLogState> log,
                                    std::shared_ptr<db::DbState> db) {
    ble.write_log = [log](std::string_view level, std::string_view text) {
        app_log::write_log(*log, level, text);
    };
    ble.storage.persist_device_display_name = [db](const std::string& id, const std::string& name) {
        return db::persist_device_display_name(*db, id, name);
    };
    ble.storage.hydrate_registry_names = [db](const ble::BleStorageHooks::SetCustomName& set) {
        return db::hydrate_registry_names(*db, set);
    };
    ble.storage.lookup_device_name = [db](const std::string& id) {
        return db::lookup_device_name(*db, id);
    };
}

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(nullptr);
    std::abort();
}

}  // namespace

int run(const RunOptions& options) {
    const platform::AppDirs dirs = platform::resolve_app_dirs(build::kIdentifier);

    // The scan flag and the registry exist before anything else; the setup hook creates
    // the other Bluetooth states beside the log and the databases.
    ble::BleServices ble_services;
    ble_services.running = ble::ScanRunningFlag::create();
    ble_services.registry = ble::DeviceRegistry::create();

    Runtime runtime(4);
    Dispatcher dispatcher(runtime.executor());

    std::optional<ApplicationContext> context;
    switch (run_on_sized_thread(kContextStack, [&] {
        context = build_application_context(assets::embedded_assets(), dirs, options.automation);
    })) {
        case ContextThreadResult::NoThread:
            fatal("unable to create thread with 8MiB stack");
        case ContextThreadResult::Failed:
            std::fprintf(stderr, "the generated application context failed during its creation\n");
            return 101;
        case ContextThreadResult::Done:
            break;
    }

    auto host = platform::create_gtk_host(
        context->host, [&dispatcher](const std::string& name, CommandPayload payload,
                                     platform::CommandReply reply) {
            return dispatcher.invoke(name, std::move(payload), std::move(reply));
        });

    // Runs once the loop is ready and before the page is loaded, so every command is in
    // the table before the first call can arrive.
    auto setup_app = [&] {
        host->set_title(fmt::format("{} v{}", build::kProductName, build::kVersion));
        const std::optional<std::filesystem::path> data_dir =
            dirs.data ? std::optional(*dirs.data) : std::nullopt;
        auto launcher = std::make_shared<platform::ProcessLauncher>();

        auto log_state = app_log::make_app_log_state(dirs);
        if (!log_state) fatal(log_state.error());
        app_log::load_log_enabled(data_dir);
        app_log::register_app_log_commands(dispatcher, *log_state, data_dir, launcher);

        auto db = db::open_live_db(dirs);
        auto demo_db = db::open_demo_db(dirs);
        auto save_dialog = options.test && options.test->save_dialog ? options.test->save_dialog
                                                                     : host->save_dialog();
        db::register_storage_commands(dispatcher, db, demo_db, save_dialog);

        ble_services.adapter_state = ble::BleAdapterState::create();
        ble_services.gate = ble::GattGate::create();
        ble_services.prewarm = ble::GattPrewarmCoordinator::create();
        ble_services.metrics = std::make_shared<ble::BleConnectionMetrics>();
        connect_ble_to_log_and_storage(ble_services, *log_state, db);
        ble_services.central = ble::bluez::make_bluez_central();
        ble::register_ble_metrics_command(dispatcher, ble_services.metrics);
        ble::register_ble_commands(dispatcher, *host, ble_services);

        app_update::register_exit_command(dispatcher, *host);
        app_update::register_update_commands(dispatcher, *host, launcher,
                                             app_update::UpdateSettings::built_in(dirs.cache));
        shop_product::register_shop_commands(dispatcher, launcher,
                                             shop_product::ShopSettings::built_in());

        app_log::write_log(**log_state, "INFO",
                           fmt::format("application started v{}", build::kVersion));
    };

    int code = host->run(setup_app);
    // No shutdown step of our own: the databases and the log are released with the process,
    // and tasks still waiting on Bluetooth or the network are simply dropped.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace corvalt
