// Dispatcher glue of the storage commands: read the arguments in the order the command
// table lists them, then run the command. All of them are synchronous (main thread).
#include "db/storage.h"

namespace corvalt::db {
namespace {

// Passes the value through unchanged, or moves the error into the dispatcher's unexpected form.
CommandResult to_command(Result<Json> r) {
    if (!r) return tl::unexpected(std::move(r.error()));
    return std::move(*r);
}

}  // namespace

// Each command name is bound to a lambda that holds shared ownership of only the states it uses.
// Argument errors are returned before any database access. The live and demo variants call the
// same functions with the kLive or kDemo flavor, so they differ only in which state and tables
// they touch.
void register_storage_commands(Dispatcher& dispatcher, std::shared_ptr<DbState> db,
                               std::shared_ptr<DemoDbState> demo,
                               std::shared_ptr<platform::SaveDialog> dialog) {
    dispatcher.add("append_device_samples", [db](const CommandArgs& a) -> CommandResult {
        // A failure to read "samples" is returned before the live database is used.
        auto samples = a.get<std::vector<DeviceSampleRow>>("samples");
        if (!samples) return tl::unexpected(samples.error());
        return to_command(append_device_samples(*db, *samples));
    });
    // This is the only command that receives both the live and the demo state.
    dispatcher.add("factory_reset_application", [db, demo](const CommandArgs&) -> CommandResult {
        return to_command(factory_reset_application(*db, *demo));
    });
    dispatcher.add("get_device_table_rows", [db](const CommandArgs&) -> CommandResult {
        return to_command(get_device_table_rows(*db));
    });
    dispatcher.add("list_sample_devices", [db](const CommandArgs&) -> CommandResult {
        // list_sample_devices takes a Connection rather than a state, so the lambda obtains it
        // through lock itself. A lock error is returned unchanged.
        auto conn = db->lock();
        if (!conn) return tl::unexpected(conn.error());
        return to_command(list_sample_devices(**conn, kLive));
    });
    dispatcher.add("clear_all_devices", [db](const CommandArgs&) -> CommandResult {
        return to_command(clear_all_devices(*db));
    });
    dispatcher.add("list_hidden_device_ids", [db](const CommandArgs&) -> CommandResult {
        return to_command(list_hidden_device_ids(*db));
    });
    dispatcher.add("hide_device_from_list", [db](const CommandArgs& a) -> CommandResult {
        auto id = a.get<std::string>("deviceId");
        if (!id) return tl::unexpected(id.error());
        return to_command(hide_device_from_list(*db, *id));
    });
    dispatcher.add("unhide_device_from_list", [db](const CommandArgs& a) -> CommandResult {
        auto id = a.get<std::string>("deviceId");
        if (!id) return tl::unexpected(id.error());
        return to_command(unhide_device_from_list(*db, *id));
    });
    dispatcher.add("get_live_chart_series", [db](const CommandArgs& a) -> CommandResult {
        // A missing or unreadable "deviceIds" fails before the lock is taken.
        auto ids = a.get<DeviceIds>("deviceIds");
        if (!ids) return tl::unexpected(ids.error());
        auto conn = db->lock();
        if (!conn) return tl::unexpected(conn.error());
        return to_command(get_chart_series(**conn, kLive, *ids));
    });
    // The whole state goes to the export, not a locked connection, because export_devices_save_as
    // locks only while it builds the text and then shows the dialog.
    dispatcher.add("export_devices_save_as", [db, dialog](const CommandArgs& a) -> CommandResult {
        auto args = a.get<ExportDevicesArgs>("args");
        if (!args) return tl::unexpected(args.error());
        return to_command(export_devices_save_as(*db, kLive, *args, *dialog));
    });
    // Captures only the dialog, because saving a chart image reads no database.
    dispatcher.add("save_chart_png_save_as", [dialog](const CommandArgs& a) -> CommandResult {
        auto args = a.get<SaveChartPngArgs>("args");
        if (!args) return tl::unexpected(args.error());
        return to_command(save_chart_png_save_as(*args, *dialog));
    });
    dispatcher.add("demo_ensure_dataset", [demo](const CommandArgs&) -> CommandResult {
        return to_command(demo_ensure_dataset(*demo));
    });
    dispatcher.add("demo_get_device_table_rows", [demo](const CommandArgs&) -> CommandResult {
        return to_command(demo_get_device_table_rows(*demo));
    });
    dispatcher.add("demo_list_sample_devices", [demo](const CommandArgs&) -> CommandResult {
        auto conn = demo->lock();
        if (!conn) return tl::unexpected(conn.error());
        return to_command(list_sample_devices(**conn, kDemo));
    });
    // Mirrors the live chart command but passes the demo connection and kDemo, which selects the
    // demo tables and messages.
    dispatcher.add("demo_get_chart_series", [demo](const CommandArgs& a) -> CommandResult {
        auto ids = a.get<DeviceIds>("deviceIds");
        if (!ids) return tl::unexpected(ids.error());
        auto conn = demo->lock();
        if (!conn) return tl::unexpected(conn.error());
        return to_command(get_chart_series(**conn, kDemo, *ids));
    });
    dispatcher.add("demo_export_devices_save_as",
                   [demo, dialog](const CommandArgs& a) -> CommandResult {
                       auto args = a.get<ExportDevicesArgs>("args");
                       if (!args) return tl::unexpected(args.error());
                       return to_command(export_devices_save_as(*demo, kDemo, *args, *dialog));
                   });
    // The demo clear deletes only demo samples. The hidden list and profiles are left as they are.
    dispatcher.add("demo_clear_all_devices", [demo](const CommandArgs&) -> CommandResult {
        return to_command(demo_clear_all_devices(*demo));
    });
}

}  // namespace corvalt::db
