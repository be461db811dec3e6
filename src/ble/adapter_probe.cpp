/*
 * Two probes over the Central interface. The adapter check opens a manager of its own, takes the
 * first listed adapter and proves it can scan by starting and then stopping a scan. The connection
 * check trims the id, looks for a peripheral with that id on the adapter kept in BleAdapterState,
 * and asks that peripheral whether it is linked. Every failure comes back as a fixed user-facing
 * text, or a formatted one with the underlying error appended.
 */
#include "ble/adapter_probe.h"

#include <fmt/format.h>

#include "ble/text_protocol.h"

namespace corvalt::ble {

asio::awaitable<Result<void>> ble_check_adapter(Central& central) {
    auto manager = co_await central.create_manager();
    if (!manager) co_return tl::unexpected(std::string(kTextListAdaptersFailed));
    auto adapters = co_await (*manager)->adapters();
    if (!adapters) co_return tl::unexpected(std::string(kTextListAdaptersFailed));
    if (adapters->empty()) co_return tl::unexpected(std::string(kTextNoAdapterFound));
    std::shared_ptr<Adapter> adapter = adapters->front();
    // An empty filter is enough here, because only whether the scan can start matters. The stop's
    // own result is discarded.
    auto started = co_await adapter->start_scan(ScanFilter{});
    if (!started) co_return tl::unexpected(std::string(kTextScanStartFailed));
    (void)co_await adapter->stop_scan();
    co_return Result<void>{};
}

asio::awaitable<Result<bool>> ble_is_device_connected(const BleAdapterState& state,
                                                      std::string device_id) {
    const std::string id(trim_unicode_space(device_id));
    if (id.empty()) co_return tl::unexpected(std::string(kTextDeviceIdEmpty));
    std::shared_ptr<Adapter> adapter = state.adapter();
    if (!adapter) co_return tl::unexpected(std::string(kTextAdapterNotReadyCheck));
    auto list = co_await adapter->peripherals();
    // The enumeration error is appended to the fixed prefix so the cause reaches the user.
    if (!list) co_return tl::unexpected(fmt::format("枚举 BLE 外围设备列表失败：{}", list.error()));
    for (const auto& p : *list) {
        if (!p || peripheral_id_text(p->id()) != id) continue;
        auto connected = co_await p->is_connected();
        if (!connected)
            co_return tl::unexpected(fmt::format("检查连接状态失败：{}", connected.error()));
        co_return *connected;
    }
    // An id that matches no listed peripheral is reported as not connected, not as an error.
    co_return false;
}

}  // namespace corvalt::ble
