// Device display names (tallo_device_profiles) and the hidden-device list. The BLE service
// reaches the names through the three functions below; the list has its own commands.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "db/schema.h"
#include "core/json.h"

namespace corvalt::db {

using ProfileMap = std::unordered_map<std::string, std::string>;

// The caller holds the lock of the connection's state.
// Every stored display name of a profiles table (a fixed table name, never page input).
Result<ProfileMap> load_profiles(Connection& conn, std::string_view table);
Result<ProfileMap> load_all_device_profiles(Connection& conn);

// Stores (or replaces) a device's display name with the current local time.
Status persist_device_display_name(DbState& db, const std::string& device_id,
                                   const std::string& name);
// The stored name; none when there is none or it cannot be read (a poisoned lock included).
std::optional<std::string> lookup_device_name(DbState& db, const std::string& device_id);
// Holds the database lock throughout and calls set_custom_name once per stored profile;
// the callback gives the name to the registry entry unless the entry already has one.
Status hydrate_registry_names(
    DbState& db,
    const std::function<void(const std::string& id, const std::string& name)>& set_custom_name);

Result<Json> hide_device_from_list(DbState& db, const std::string& device_id);
Result<Json> unhide_device_from_list(DbState& db, const std::string& device_id);
Result<Json> list_hidden_device_ids(DbState& db);

}  // namespace corvalt::db
