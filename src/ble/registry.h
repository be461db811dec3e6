// The devices heard in the current collection run, keyed by identifier text. Access is per
// entry: a callback runs under the lock of the entry's partition (shared for reads,
// exclusive for writes) and must neither wait nor touch another entry, which the
// synchronous callback shape enforces: nothing can be awaited inside it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tallo/tallo.h"

namespace corvalt::ble {

using tallo::AdvReading;

inline constexpr std::string_view kProductNamePrefix = "TalloDavoduz";

struct DeviceEntry {
    std::optional<std::uint64_t> retry_after_tick;
    std::optional<std::string> advertised_name;
    std::optional<std::string> custom_name;
    std::optional<AdvReading> last_reading;
    std::optional<std::uint16_t> payload_baseline;
    bool init_pending = false;
    bool date_synced = false;
    bool init_ready = false;

    bool operator==(const DeviceEntry&) const = default;
};

// The custom name (even when empty), else an advertised name that begins with the product
// prefix, else none.
std::optional<std::string> display_name_from_cache(const DeviceEntry& entry);

class DeviceRegistry {
public:
    // DeviceRegistry::default of the managed state: a new, empty, shared registry.
    static std::shared_ptr<DeviceRegistry> create() { return std::make_shared<DeviceRegistry>(); }

    // Shared access to an existing entry: f(const DeviceEntry&) -> R. None when absent.
    template <class F>
    auto read(const std::string& id, F&& f) const {
        using R = std::invoke_result_t<F, const DeviceEntry&>;
        const auto& part = partition(id);
        std::shared_lock lock(part.mutex);
        auto it = part.entries.find(id);
        if constexpr (std::is_void_v<R>) {
            if (it == part.entries.end()) return false;
            f(std::as_const(it->second));
            return true;
        } else {
            if (it == part.entries.end()) return std::optional<R>{};
            return std::optional<R>(f(std::as_const(it->second)));
        }
    }

    // Exclusive access to an existing entry: f(DeviceEntry&) -> R. None when absent; an
    // entry is never created here.
    template <class F>
    auto update(const std::string& id, F&& f) {
        using R = std::invoke_result_t<F, DeviceEntry&>;
        auto& part = partition(id);
        std::unique_lock lock(part.mutex);
        auto it = part.entries.find(id);
        if constexpr (std::is_void_v<R>) {
            if (it == part.entries.end()) return false;
            f(it->second);
            return true;
        } else {
            if (it == part.entries.end()) return std::optional<R>{};
            return std::optional<R>(f(it->second));
        }
    }

    // Exclusive access to the entry, created with all defaults when missing.
    template <class F>
    auto upsert(const std::string& id, F&& f) {
        auto& part = partition(id);
        std::unique_lock lock(part.mutex);
        return f(part.entries[id]);
    }

    // A copy of the entry.
    std::optional<DeviceEntry> get(const std::string& id) const {
        return read(id, [](const DeviceEntry& e) { return e; });
    }
    bool contains(const std::string& id) const {
        return read(id, [](const DeviceEntry&) {});
    }

    // Visits every entry, one at a time under shared access; the order is unspecified.
    void for_each(const std::function<void(const std::string&, const DeviceEntry&)>& f) const;
    std::vector<std::string> ids() const;
    std::size_t size() const;
    // Empties the registry (start of a collection run).
    void clear();

private:
    static constexpr std::size_t kPartitions = 16;
    struct Partition {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, DeviceEntry> entries;
    };
    Partition& partition(const std::string& id) {
        return parts_[std::hash<std::string>{}(id) % kPartitions];
    }
    const Partition& partition(const std::string& id) const {
        return parts_[std::hash<std::string>{}(id) % kPartitions];
    }
    std::array<Partition, kPartitions> parts_;
};

using DeviceRegistryPtr = std::shared_ptr<DeviceRegistry>;

}  // namespace corvalt::ble
