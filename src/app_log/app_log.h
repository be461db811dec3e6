// The user's daily log: one text file per local day ("%Y-%m-%d.log") in the log
// directory, holding only the few lines passed to write_log (start, collection start and
// stop, switch changes). A flag file `log_enabled` in the data directory keeps the on/off
// choice across restarts; the diagnostic facade is a different thing and never lands here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "core/guarded.h"
#include "platform/dirs.h"
#include "platform/launcher.h"

namespace corvalt {
class Dispatcher;
}

namespace corvalt::app_log {

// The process-wide switch, read without a lock: a write_log that has already looked at it
// when it goes off still writes its line. True until load_log_enabled says otherwise.
extern std::atomic<bool> logging_enabled;

// An open file descriptor (the day file is opened for appending); closed with its owner.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// The day's file that stays open between lines.
struct OpenDay {
    std::string day;  // "%Y-%m-%d"
    UniqueFd file;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

class AppLogState {
  public:
    // The directory is fixed for the life of the process and created only when a line is
    // written or the folder is opened. The clock is the local wall clock unless a test
    // supplies its own.
    explicit AppLogState(std::filesystem::path dir, Clock clock = {});

    const std::filesystem::path& dir() const { return dir_; }
    Guarded<std::optional<OpenDay>>& open_day() { return open_day_; }
    std::chrono::system_clock::time_point now() const;

  private:
    std::filesystem::path dir_;
    Clock clock_;
    Guarded<std::optional<OpenDay>> open_day_;
};

// Log directory: the application log directory, else the data directory's "logs"; an
// error when neither can be resolved (the start-up cannot go on without one).
tl::expected<std::shared_ptr<AppLogState>, std::string> make_app_log_state(
    const platform::AppDirs& dirs);

// Appends "[%Y-%m-%d %H:%M:%S.mmm] [level] text\n" to the day's file when logging is on.
// Never fails towards the caller: a directory or file that cannot be made is reported
// on standard error, a poisoned lock drops the line silently.
void write_log(AppLogState& state, std::string_view level, std::string_view text);

// data_dir/"log_enabled"; none without a data directory.
std::optional<std::filesystem::path> log_enabled_path(
    const std::optional<std::filesystem::path>& data_dir);

// Sets logging_enabled from the flag file: off only when its trimmed text is exactly "0";
// a missing, unreadable or non-UTF-8 file means on.
void load_log_enabled(const std::optional<std::filesystem::path>& data_dir);

// Switches logging at once and records the choice in the flag file. "logging disabled" is
// written before the switch goes off and "logging enabled" after it comes on, so both
// lines land in the log. A flag file that cannot be written answers the system's error
// text; the switch keeps its new value for this run.
tl::expected<void, std::string> set_log_enabled(
    const std::optional<std::filesystem::path>& data_dir, AppLogState& state, bool enabled);

// Closes the open day's file and deletes every "*.log" entry of the log directory,
// answering how many were deleted (0 when the directory is missing). Holds the lock
// throughout so a concurrent line cannot reopen a file that is about to be deleted.
tl::expected<std::uint32_t, std::string> clear_log_files(AppLogState& state);

// Creates the log directory when missing and opens it with the system launcher.
tl::expected<void, std::string> open_log_dir(AppLogState& state, platform::Launcher& launcher);

// The log directory as text (ill-formed UTF-8 replaced); the folder is not created.
std::string get_log_dir(const AppLogState& state);

// get_log_enabled, set_log_enabled, open_log_dir, get_log_dir, clear_log_files; all
// synchronous. data_dir is where the flag file lives (none when it cannot be resolved).
void register_app_log_commands(Dispatcher& dispatcher, std::shared_ptr<AppLogState> state,
                               std::optional<std::filesystem::path> data_dir,
                               std::shared_ptr<platform::Launcher> launcher);

}  // namespace corvalt::app_log
