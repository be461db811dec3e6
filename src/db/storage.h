// The storage commands as plain functions (the dispatcher glue is in commands.cpp) and the
// one entry point that registers them. Every function takes its state's lock for its whole
// database work and answers either a JSON value or the error text the interface shows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/profiles.h"
#include "db/records.h"
#include "db/schema.h"
#include "core/dispatcher.h"
#include "platform/local_time.h"
#include "platform/save_dialog.h"

namespace corvalt::db {

using DeviceIds = std::optional<std::vector<std::string>>;

// Live and demo twins differ in these texts and tables only.
struct Flavor {
    const char* samples;
    const char* profiles;
    bool demo;
};
inline constexpr Flavor kLive{"tallo_device_samples", "tallo_device_profiles", false};
inline constexpr Flavor kDemo{"demo_device_samples", "demo_device_profiles", true};

Result<Json> append_device_samples(DbState& db, const std::vector<DeviceSampleRow>& rows);
Result<Json> factory_reset_application(DbState& db, DemoDbState& demo);

Result<Json> get_device_table_rows(DbState& db);
Result<Json> demo_get_device_table_rows(DemoDbState& db);
Result<Json> list_sample_devices(Connection& conn, const Flavor& flavor);
Result<Json> clear_all_devices(DbState& db);
Result<Json> demo_clear_all_devices(DemoDbState& db);
std::int64_t demo_rssi_for_device(std::string_view device_id);

Result<Json> get_chart_series(Connection& conn, const Flavor& flavor, const DeviceIds& ids);

Result<Json> demo_ensure_dataset(DemoDbState& db);
// The same with the clock given, so the day it runs on can be chosen.
Result<Json> demo_ensure_dataset_at(DemoDbState& db, SystemTime now);

struct InClause {
    std::string text;
    std::vector<std::string> params;
};
InClause build_device_id_in_clause(const DeviceIds& ids);

std::string csv_escape_field(std::string_view cell);
// One line's cells, each through csv_escape_field.
std::vector<std::string> csv_quote_fields(const std::vector<std::string>& cells);
// Builds the whole file text under the lock; nothing is shown or written.
Result<std::string> build_export_csv(Connection& conn, const Flavor& flavor,
                                     const ExportDevicesArgs& args);
// Query, then (lock released) the dialog and the write.
Result<Json> export_devices_save_as(Guarded<Connection>& db, const Flavor& flavor,
                                    const ExportDevicesArgs& args, platform::SaveDialog& dialog);

Result<std::string> decode_base64_strict(std::string_view text);
Result<Json> save_chart_png_save_as(const SaveChartPngArgs& args, platform::SaveDialog& dialog);

// Writes to a temporary file beside the target and renames it over the target, so a
// failed write leaves an existing file as it was. Errors are the system's texts.
Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

void register_storage_commands(Dispatcher& dispatcher, std::shared_ptr<DbState> db,
                               std::shared_ptr<DemoDbState> demo,
                               std::shared_ptr<platform::SaveDialog> dialog);

}  // namespace corvalt::db
