// The application's standard directories. On Linux they follow the XDG base directories,
// each followed by a folder named after the application identifier:
//   data  $XDG_DATA_HOME (default ~/.local/share)/<id>
//   log   <data>/logs
//   cache $XDG_CACHE_HOME (default ~/.cache)/<id>
// None is created here; the callers create what they write into.
#pragma once

#include <tl/expected.hpp>

#include <filesystem>
#include <string>

namespace corvalt::platform {

struct AppDirs {
    // An error text when the home directory (and the XDG variable) cannot be resolved.
    tl::expected<std::filesystem::path, std::string> data;
    tl::expected<std::filesystem::path, std::string> log;
    tl::expected<std::filesystem::path, std::string> cache;
};

AppDirs resolve_app_dirs(const std::string& identifier);

}  // namespace corvalt::platform
