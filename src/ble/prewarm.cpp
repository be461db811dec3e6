/*
 * Runs at most one background prewarm per device. schedule records a completion signal under the
 * identifier and spawns a task on its own strand. The task takes the GATT gate, calls
 * release_held_device, then resolves, connects and discovers the peripheral; on every path it
 * finally removes the entry and fires the signal. wait_for_prewarm keeps looking up the entry
 * until none remains for the identifier. The entry map is guarded by a mutex, and the coordinator,
 * the task and any waiters share each signal.
 */
#include "ble/prewarm.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "ble/gatt_session.h"
#include "ble/metrics.h"
#include "ble/task_strand.h"
#include "core/diag.h"

namespace corvalt::ble {

void GattPrewarmCoordinator::schedule(const asio::any_io_executor& executor,
                                      std::shared_ptr<Adapter> adapter, const std::string& id,
                                      std::shared_ptr<GattGate> gate,
                                      std::shared_ptr<BleAdapterState> adapter_state,
                                      BleTimings timings) {
    // A schedule for an identifier already in flight is ignored. The entry is inserted before the
    // spawn, so a look-up right after schedule returns already finds it.
    if (contains(id)) return;
    auto signal = CompletionSignal::create();
    insert(id, signal);
    asio::co_spawn(
        own_strand(executor),
        gatt_prewarm_task(std::move(adapter), id, std::move(gate), std::move(adapter_state),
                          shared_from_this(), std::move(signal), timings),
        asio::detached);
}

std::shared_ptr<CompletionSignal> GattPrewarmCoordinator::find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second;
}

std::size_t GattPrewarmCoordinator::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void GattPrewarmCoordinator::insert(const std::string& id,
                                    std::shared_ptr<CompletionSignal> signal) {
    std::lock_guard lock(mutex_);
    // This overwrites any existing entry for the identifier, and the earlier signal then has no
    // entry.
    entries_[id] = std::move(signal);
}

void GattPrewarmCoordinator::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

namespace {

// Every step that fails, or finds nothing to do, logs at debug level and returns; nothing reaches
// the caller. A peripheral that already has its required characteristics is left untouched.
asio::awaitable<void> prewarm_session(Adapter& adapter, std::string id, BleTimings timings) {
    const MonoInstant start = MonoClock::now();
    auto resolved = co_await resolve_peripheral(adapter, id, timings);
    if (!resolved) {
        diag::debug("prewarm: {} 尚未进入扫描缓存", id);
        co_return;
    }
    Peripheral& p = *resolved->peripheral;
    if (has_required_chars(p)) {
        diag::debug("prewarm: {} GATT 特征已就绪", id);
        co_return;
    }
    auto connected = co_await p.is_connected();
    // An existing connection is reused. A connect happens only when the query failed or reports
    // that the peripheral is not connected.
    if (!connected || !*connected) {
        auto st = co_await p.connect();
        if (!st) {
            diag::debug("prewarm: connect 失败 {}", id);
            co_return;
        }
    }
    auto discovered = co_await discover_services_with_retry(p, timings);
    if (!discovered) {
        diag::debug("prewarm: discover 失败 {}: {}", id, discovered.error());
        co_return;
    }
    // Discovery can succeed and still leave characteristics missing. Only the complete case logs
    // at info, with the discovery time and the elapsed time since start.
    if (has_required_chars(p)) {
        diag::info("prewarm: discover {} ms for {} (total {} ms)", *discovered, id,
                   elapsed_ms(start, MonoClock::now()));
    } else {
        diag::debug("prewarm: discover 完成但特征仍缺失 {}", id);
    }
}

}  // namespace

asio::awaitable<void> gatt_prewarm_task(std::shared_ptr<Adapter> adapter, std::string id,
                                        std::shared_ptr<GattGate> gate,
                                        std::shared_ptr<BleAdapterState> adapter_state,
                                        std::shared_ptr<GattPrewarmCoordinator> coordinator,
                                        std::shared_ptr<CompletionSignal> signal,
                                        BleTimings timings) {
    try {
        // The guard lives until the end of the try block, including unwinding. The gate is
        // therefore released before the entry is removed and the waiting worker is woken.
        GateGuard guard = co_await gate->lock();
        co_await release_held_device(*adapter_state, *adapter, id);
        co_await prewarm_session(*adapter, id, timings);
    } catch (...) {
        // A prewarm is only a head start; whatever went wrong, the entry must go and the
        // waiting worker must be released.
    }
    // These run on both the normal and the exception path, so an entry never outlives its task.
    coordinator->remove(id);
    signal->fire();
}

asio::awaitable<void> wait_for_prewarm(const GattPrewarmCoordinator& coordinator, std::string id) {
    // Each pass waits on whichever signal is current. A waiter therefore also waits out a prewarm
    // scheduled for the same identifier while it was waiting, and it returns at once when none is
    // in flight.
    for (;;) {
        auto signal = coordinator.find(id);
        if (!signal) co_return;
        // The entry is removed before its signal fires, so a fired signal means the next
        // look-up finds the entry gone (or a later prewarm's entry).
        co_await signal->wait();
    }
}

}  // namespace corvalt::ble
