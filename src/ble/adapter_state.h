// BleAdapterState: the adapter the scan task brought up and the one device whose
// connection the application keeps open. Every user only copies a value out or writes
// one value and lets go at once; nothing is awaited while it is held, so a plain mutex
// serves (the critical sections cannot block a runtime thread for any length of time).
// Lock order: the GATT gate first, then this state; nobody waits for the gate while
// holding it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ble/central.h"

namespace corvalt::ble {

class BleAdapterState {
  public:
    static std::shared_ptr<BleAdapterState> create() { return std::make_shared<BleAdapterState>(); }

    std::shared_ptr<Adapter> adapter() const {
        std::lock_guard lock(mutex_);
        return adapter_;
    }
    // Replaces the adapter of an earlier run; the manager it came from is kept alive with
    // it, since an adapter may depend on its manager's session with the system.
    void set_adapter(std::shared_ptr<Adapter> adapter, std::shared_ptr<void> owner = {}) {
        std::lock_guard lock(mutex_);
        adapter_ = std::move(adapter);
        owner_ = std::move(owner);
    }

    std::optional<std::string> held_device_id() const {
        std::lock_guard lock(mutex_);
        return held_;
    }
    void set_held_device_id(std::string id) {
        std::lock_guard lock(mutex_);
        held_ = std::move(id);
    }
    // Clears the held device only when it is still the given one.
    void clear_held_device_if(const std::string& id) {
        std::lock_guard lock(mutex_);
        if (held_ && *held_ == id) held_.reset();
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> held_;
    std::shared_ptr<Adapter> adapter_;
    std::shared_ptr<void> owner_;
};

using BleAdapterStatePtr = std::shared_ptr<BleAdapterState>;

}  // namespace corvalt::ble
