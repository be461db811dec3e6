// Connection prewarm: when the scan first decodes a counter in a run, a background task
// finds, connects and discovers it ahead of the initialisation worker, so the worker's
// attempt finds the link and the characteristics ready. One prewarm per device at a time;
// the coordinator's entry lives from schedule() until the task has ended, and the worker
// waits on the entry's signal before it asks for the gate.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ble/adapter_state.h"
#include "ble/ble_timings.h"
#include "ble/central.h"
#include "ble/gatt_gate.h"

namespace corvalt::ble {

class GattPrewarmCoordinator : public std::enable_shared_from_this<GattPrewarmCoordinator> {
  public:
    static std::shared_ptr<GattPrewarmCoordinator> create() {
        return std::make_shared<GattPrewarmCoordinator>();
    }

    // Starts a prewarm of the device on the executor unless one is in flight. Only the scan
    // event loop calls this, so the look-up and the insertion need not be one step.
    void schedule(const asio::any_io_executor& executor, std::shared_ptr<Adapter> adapter,
                  const std::string& id, std::shared_ptr<GattGate> gate,
                  std::shared_ptr<BleAdapterState> adapter_state, BleTimings timings);

    // The completion signal of the device's prewarm in flight, or none.
    std::shared_ptr<CompletionSignal> find(const std::string& id) const;
    bool contains(const std::string& id) const { return find(id) != nullptr; }
    std::size_t size() const;

    // For the task and for tests that stand in for one.
    void insert(const std::string& id, std::shared_ptr<CompletionSignal> signal);
    void remove(const std::string& id);

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<CompletionSignal>> entries_;
};

asio::awaitable<void> gatt_prewarm_task(std::shared_ptr<Adapter> adapter, std::string id,
                                        std::shared_ptr<GattGate> gate,
                                        std::shared_ptr<BleAdapterState> adapter_state,
                                        std::shared_ptr<GattPrewarmCoordinator> coordinator,
                                        std::shared_ptr<CompletionSignal> signal,
                                        BleTimings timings);

// Ends once the coordinator holds no entry for the device. No time-out of its own.
asio::awaitable<void> wait_for_prewarm(const GattPrewarmCoordinator& coordinator, std::string id);

}  // namespace corvalt::ble
