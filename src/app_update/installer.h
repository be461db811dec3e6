// Installer download and launch. A download streams the installer into a private
// temporary file in the cache folder while hashing it, fetches the detached signature
// beside it, and only when that verifies renames the file to its final name; on any
// failure the temporary file goes. Only an installer saved and verified that way in this
// run may be launched.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "app_update/settings.h"
#include "core/events.h"
#include "core/json.h"
#include "platform/launcher.h"

namespace corvalt::app_update {

// The last piece of the address's path as written there (escapes kept) when it names a
// file; otherwise "Corvalt-update.deb".
std::string installer_file_name_from_url(std::string_view url);

// Where the detached signature of an installer lies: ".sig" after the address's path.
std::string signature_url(std::string_view installer_url);

// 0 to 100, truncated; none without a known, non-zero total.
std::optional<std::uint8_t> progress_percent(std::uint64_t received,
                                             std::optional<std::uint64_t> total);
Json download_progress_payload(std::uint64_t received, std::optional<std::uint64_t> total);
// Emits "update-download-progress"; a failed emission is dropped.
void emit_download_progress(EventSink& events, std::uint64_t received,
                            std::optional<std::uint64_t> total);

// The installers this run has saved and verified, and the downloads under way. Shared by
// the download and launch commands.
class InstallerStore {
  public:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modified_ns = 0;
        bool operator==(const Identity&) const = default;
    };

    // False when a download to this path is already running.
    bool begin_download(const std::string& path);
    void end_download(const std::string& path);

    void mark_verified(const std::string& path, const Identity& identity);
    // True when the file at path is still the one that was verified there.
    bool is_verified(const std::string& path, const Identity& identity) const;

  private:
    mutable std::mutex mutex_;
    std::set<std::string> downloading_;
    std::map<std::string, Identity> verified_;
};

struct InstallerServices {
    UpdateSettings settings;
    EventSink* events = nullptr;
    std::shared_ptr<InstallerStore> store;
    std::shared_ptr<platform::Launcher> launcher;
};

// Answers the saved installer's path.
asio::awaitable<tl::expected<std::string, std::string>> download_update_installer(
    std::shared_ptr<const InstallerServices> services, std::string url);

// Opens a verified installer with the system launcher and does not wait for it.
tl::expected<void, std::string> launch_update_installer(const InstallerServices& services,
                                                        std::string_view path);

}  // namespace corvalt::app_update
