// The day's file is opened once per day and kept open; each line is one write(2) to it
// (O_APPEND), so lines from the main thread and from runtime tasks never interleave and
// nothing sits in a buffer when the process ends.
#include "app_log/app_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/text.h"
#include "core/diag.h"
#include "platform/local_time.h"

namespace corvalt::app_log {

namespace fs = std::filesystem;

std::atomic<bool> logging_enabled{true};

namespace {

std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::string os_error_text(const std::error_code& ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Writes every byte, going on after short writes and retrying interrupted ones.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The file's bytes; none when it cannot be opened or read (a folder, no permission...).
std::optional<std::string> read_whole_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    UniqueFd owner(fd);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// Directories are created 0777 less the umask, as create_directories does.
tl::expected<void, std::string> ensure_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return tl::unexpected(os_error_text(ec));
    return {};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

AppLogState::AppLogState(fs::path dir, Clock clock)
    : dir_(std::move(dir)), clock_(std::move(clock)) {}

std::chrono::system_clock::time_point AppLogState::now() const {
    return clock_ ? clock_() : std::chrono::system_clock::now();
}

tl::expected<std::shared_ptr<AppLogState>, std::string> make_app_log_state(
    const platform::AppDirs& dirs) {
    if (dirs.log) return std::make_shared<AppLogState>(*dirs.log);
    if (dirs.data) return std::make_shared<AppLogState>(*dirs.data / "logs");
    return tl::unexpected(dirs.data.error());
}

void write_log(AppLogState& state, std::string_view level, std::string_view text) {
    if (!logging_enabled.load()) return;
    // The file is chosen by this reading; the timestamp by the one taken just before the
    // write, so a line straddling midnight keeps the old day's file.
    const std::string day = local_day_key(state.now());

    auto lock = state.open_day().lock();
    if (!lock) return;
    std::optional<OpenDay>& open = **lock;

    if (!open || open->day != day) {
        std::error_code ec;
        fs::create_directories(state.dir(), ec);
        if (ec) {
            fmt::print(stderr, "[AppLog] create log dir failed: {}\n", os_error_text(ec));
            return;
        }
        const fs::path file = state.dir() / (day + ".log");
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd < 0) {
            fmt::print(stderr, "[AppLog] open log file failed: {}\n", os_error_text(errno));
            return;
        }
        open = OpenDay{day, UniqueFd(fd)};
    }

    const std::string line =
        fmt::format("[{}] [{}] {}\n", local_timestamp_ms(state.now()), level, text);
    // A failed write is not reported: the log is a courtesy to the user and must never
    // disturb the operation that writes it.
    (void)write_all(open->file.fd(), line);
}

std::optional<fs::path> log_enabled_path(const std::optional<fs::path>& data_dir) {
    if (!data_dir) return std::nullopt;
    return *data_dir / "log_enabled";
}

void load_log_enabled(const std::optional<fs::path>& data_dir) {
    bool enabled = true;
    if (auto path = log_enabled_path(data_dir)) {
        auto text = read_whole_file(*path);
        if (text && is_valid_utf8(*text) && trim_unicode_space(*text) == "0") enabled = false;
    }
    logging_enabled.store(enabled);
}

tl::expected<void, std::string> set_log_enabled(const std::optional<fs::path>& data_dir,
                                                AppLogState& state, bool enabled) {
    if (!enabled) write_log(state, "INFO", "logging disabled");
    logging_enabled.store(enabled);

    if (auto path = log_enabled_path(data_dir)) {
        if (path->has_parent_path()) {
            if (auto made = ensure_dir(path->parent_path()); !made) return made;
        }
        int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return tl::unexpected(os_error_text(errno));
        UniqueFd file(fd);
        if (!write_all(fd, enabled ? "1" : "0")) return tl::unexpected(os_error_text(errno));
    }

    if (enabled) write_log(state, "INFO", "logging enabled");
    return {};
}

tl::expected<std::uint32_t, std::string> clear_log_files(AppLogState& state) {
    std::error_code ec;
    if (!fs::exists(state.dir(), ec) || ec) return 0u;

    auto lock = state.open_day().lock();
    if (!lock) return tl::unexpected(lock.error());
    (*lock)->reset();

    fs::directory_iterator it(state.dir(), ec);
    if (ec) return tl::unexpected(os_error_text(ec));

    std::uint32_t deleted = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // The extension is what follows the last dot, unless that dot starts the name.
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0 ||
            name.compare(dot + 1, std::string::npos, "log") != 0)
            continue;
        // unlink, not remove: a folder named "x.log" must stay, however empty.
        if (::unlink(it->path().c_str()) == 0) ++deleted;
    }
    diag::info("clear_log_files: deleted {} log file(s)", deleted);
    return deleted;
}

tl::expected<void, std::string> open_log_dir(AppLogState& state, platform::Launcher& launcher) {
    std::error_code ec;
    if (!fs::exists(state.dir(), ec) || ec) {
        if (auto made = ensure_dir(state.dir()); !made) return made;
    }
    return launcher.open_and_wait(state.dir().string());
}

std::string get_log_dir(const AppLogState& state) { return utf8_lossy(state.dir().string()); }

}  // namespace corvalt::app_log
