/*
 * The whole-registry operations visit every partition in turn, each under its own lock. They do
 * not see one snapshot: entries may change in partitions already visited or not yet reached.
 */
#include "ble/registry.h"

namespace corvalt::ble {

std::optional<std::string> display_name_from_cache(const DeviceEntry& entry) {
    // A custom name wins even when empty. An advertised name counts only with the product prefix;
    // without it, and with no custom name, the result is none.
    if (entry.custom_name) return *entry.custom_name;
    if (entry.advertised_name && entry.advertised_name->starts_with(kProductNamePrefix))
        return *entry.advertised_name;
    return std::nullopt;
}

void DeviceRegistry::for_each(
    const std::function<void(const std::string&, const DeviceEntry&)>& f) const {
    for (const auto& part : parts_) {
        std::shared_lock lock(part.mutex);
        for (const auto& [id, entry] : part.entries) f(id, entry);
    }
}

std::vector<std::string> DeviceRegistry::ids() const {
    std::vector<std::string> out;
    for_each([&](const std::string& id, const DeviceEntry&) { out.push_back(id); });
    return out;
}

std::size_t DeviceRegistry::size() const {
    std::size_t n = 0;
    for (const auto& part : parts_) {
        std::shared_lock lock(part.mutex);
        n += part.entries.size();
    }
    return n;
}

void DeviceRegistry::clear() {
    for (auto& part : parts_) {
        std::unique_lock lock(part.mutex);
        part.entries.clear();
    }
}

}  // namespace corvalt::ble
