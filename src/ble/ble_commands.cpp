/*
 * Registers the BLE commands with the dispatcher. Each handler reads its string arguments, calls
 * the matching BLE operation with the shared services, and turns the result into JSON or passes on
 * the operation's error text. Operations that return nothing answer with JSON null. The services
 * are frozen into one shared const object after the event sink is attached. Every asynchronous
 * handler's coroutine is wrapped by on_own_strand; only ble_stop_scan runs synchronously.
 */
#include "ble/ble_commands.h"

#include "ble/adapter_probe.h"
#include "ble/device_commands.h"
#include "ble/scan_task.h"
#include "ble/task_strand.h"

namespace corvalt::ble {

// Gives every shared state a fresh instance. The event sink, log writer, storage hooks, central,
// timings and clock keep their defaults for the caller to fill before registering.
BleServices BleServices::create_states() {
    BleServices s;
    s.running = ScanRunningFlag::create();
    s.registry = DeviceRegistry::create();
    s.adapter_state = BleAdapterState::create();
    s.gate = GattGate::create();
    s.prewarm = GattPrewarmCoordinator::create();
    s.metrics = std::make_shared<BleConnectionMetrics>();
    return s;
}

namespace {

// The handlers below are plain functions that hand the shared states to free coroutines
// by value, so no coroutine ever refers to a lambda's captures.
using Services = std::shared_ptr<const BleServices>;

asio::awaitable<CommandResult> start_scan_command(Services s) {
    co_await ble_start_scan(s);
    co_return Json(nullptr);
}

asio::awaitable<CommandResult> check_adapter_command(Services s) {
    // The adapter probe opens its own manager on the central, so it does not depend on the state
    // of a running scan.
    auto r = co_await ble_check_adapter(*s->central);
    if (!r) co_return tl::unexpected(r.error());
    co_return Json(nullptr);
}

asio::awaitable<CommandResult> is_connected_command(Services s, CommandArgs args) {
    // When the argument reader fails, its error text is returned as the command's error before any
    // BLE work starts.
    auto id = args.get<std::string>("deviceId");
    if (!id) co_return tl::unexpected(id.error());
    auto r = co_await ble_is_device_connected(*s->adapter_state, *id);
    if (!r) co_return tl::unexpected(r.error());
    // The boolean link state becomes the JSON result.
    co_return Json(*r);
}

asio::awaitable<CommandResult> flash_command(Services s, CommandArgs args) {
    auto id = args.get<std::string>("deviceId");
    if (!id) co_return tl::unexpected(id.error());
    auto r = co_await ble_flash_device_led(s, *id);
    if (!r) co_return tl::unexpected(r.error());
    co_return Json(*r);
}

asio::awaitable<CommandResult> set_name_command_handler(Services s, CommandArgs args) {
    auto id = args.get<std::string>("deviceId");
    if (!id) co_return tl::unexpected(id.error());
    // Both arguments are read before the call, so a missing name fails the command without
    // touching the device.
    auto name = args.get<std::string>("name");
    if (!name) co_return tl::unexpected(name.error());
    auto r = co_await ble_set_device_name(s, *id, *name);
    if (!r) co_return tl::unexpected(r.error());
    co_return Json(nullptr);
}

asio::awaitable<CommandResult> sync_time_command(Services s, CommandArgs args) {
    auto id = args.get<std::string>("deviceId");
    if (!id) co_return tl::unexpected(id.error());
    auto r = co_await ble_sync_device_time(s, *id);
    if (!r) co_return tl::unexpected(r.error());
    co_return Json(*r);
}

}  // namespace

void register_ble_commands(Dispatcher& dispatcher, EventSink& events, BleServices services) {
    // The sink is attached before the services become const and shared, so every handler reaches
    // the same sink through the same pointer.
    services.events = &events;
    // The frozen copy is shared by all handlers and by every coroutine they start, which takes it
    // by value.
    auto s = std::make_shared<const BleServices>(std::move(services));
    dispatcher.add_async("ble_start_scan",
                         [s](CommandArgs) { return on_own_strand(start_scan_command(s)); });
    // Stopping involves no await, so it is registered as a plain synchronous handler that returns
    // null at once.
    dispatcher.add("ble_stop_scan", [s](const CommandArgs&) -> CommandResult {
        ble_stop_scan(*s);
        return Json(nullptr);
    });
    dispatcher.add_async("ble_check_adapter",
                         [s](CommandArgs) { return on_own_strand(check_adapter_command(s)); });
    dispatcher.add_async("ble_is_device_connected", [s](CommandArgs args) {
        return on_own_strand(is_connected_command(s, std::move(args)));
    });
    dispatcher.add_async("ble_flash_device_led", [s](CommandArgs args) {
        return on_own_strand(flash_command(s, std::move(args)));
    });
    dispatcher.add_async("ble_set_device_name", [s](CommandArgs args) {
        return on_own_strand(set_name_command_handler(s, std::move(args)));
    });
    dispatcher.add_async("ble_sync_device_time", [s](CommandArgs args) {
        return on_own_strand(sync_time_command(s, std::move(args)));
    });
}

}  // namespace corvalt::ble
