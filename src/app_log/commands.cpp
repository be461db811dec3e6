// The log's five commands, all answered on the main thread.
#include "app_log/app_log.h"
#include "core/dispatcher.h"

namespace corvalt::app_log {

// Each handler keeps its own copy of the shared pointers it uses, so the state and launcher live
// as long as any registered handler holds them.
void register_app_log_commands(Dispatcher& dispatcher, std::shared_ptr<AppLogState> state,
                               std::optional<std::filesystem::path> data_dir,
                               std::shared_ptr<platform::Launcher> launcher) {
    dispatcher.add("get_log_enabled", [](const CommandArgs&) -> CommandResult {
        // Reads the process-wide switch, so it answers this run's value even when the flag file
        // could not be written.
        return Json(logging_enabled.load());
    });
    dispatcher.add("set_log_enabled", [state, data_dir](const CommandArgs& args) -> CommandResult {
        auto enabled = args.get<bool>("enabled");
        // When no bool can be taken from "enabled", that error is answered unchanged and the
        // switch is left alone.
        if (!enabled) return tl::unexpected(enabled.error());
        auto done = set_log_enabled(data_dir, *state, *enabled);
        if (!done) return tl::unexpected(done.error());
        return Json(nullptr);
    });
    dispatcher.add("open_log_dir", [state, launcher](const CommandArgs&) -> CommandResult {
        auto done = open_log_dir(*state, *launcher);
        if (!done) return tl::unexpected(done.error());
        return Json(nullptr);
    });
    dispatcher.add("get_log_dir", [state](const CommandArgs&) -> CommandResult {
        return Json(get_log_dir(*state));
    });
    dispatcher.add("clear_log_files", [state](const CommandArgs&) -> CommandResult {
        auto deleted = clear_log_files(*state);
        if (!deleted) return tl::unexpected(deleted.error());
        // The number of deleted files is answered as a JSON number, 0 when the log directory did
        // not exist.
        return Json(*deleted);
    });
}

}  // namespace corvalt::app_log
