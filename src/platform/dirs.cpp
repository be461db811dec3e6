/*
 * Resolves the data, log and cache folders from the XDG variables, falling back to the home
 * directory. Any failure is carried as an error text in place of a path.
 */
#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace corvalt::platform {
namespace {

tl::expected<std::filesystem::path, std::string> home_dir() {
    // HOME wins when it is set and non-empty. Otherwise the password entry of the real user id is
    // used.
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::filesystem::path(pw->pw_dir);
    return tl::unexpected(std::string("could not resolve the home directory"));
}

// XDG says a relative value is invalid and must be ignored.
tl::expected<std::filesystem::path, std::string> xdg_base(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && *v == '/') return std::filesystem::path(v);
    auto home = home_dir();
    if (!home) return tl::unexpected(home.error());
    return *home / fallback;
}

}  // namespace

AppDirs resolve_app_dirs(const std::string& identifier) {
    AppDirs dirs;
    // map passes an error through unchanged, so when no home is found, data and log both hold the
    // same error text.
    dirs.data = xdg_base("XDG_DATA_HOME", ".local/share").map([&](auto p) { return p / identifier; });
    dirs.log = dirs.data.map([](auto p) { return p / "logs"; });
    dirs.cache = xdg_base("XDG_CACHE_HOME", ".cache").map([&](auto p) { return p / identifier; });
    return dirs;
}

}  // namespace corvalt::platform
