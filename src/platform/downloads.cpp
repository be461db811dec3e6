#include "platform/downloads.h"

#include <fmt/format.h>

#include <string>
#include <system_error>

namespace corvalt::platform {
namespace {

// A dangling link counts as taken, or the file would be written where it points. When the
// folder cannot be read the name is tried as it is; the save itself then fails there.
bool is_taken(const std::filesystem::path& path) {
    std::error_code ec;
    const auto type = std::filesystem::symlink_status(path, ec).type();
    return type != std::filesystem::file_type::not_found &&
           type != std::filesystem::file_type::none;
}

}  // namespace

bool is_own_blob_address(std::string_view uri, std::string_view scheme) {
    const std::string origin = fmt::format("blob:{}://localhost/", scheme);
    return uri.size() > origin.size() && uri.substr(0, origin.size()) == origin;
}

std::filesystem::path download_target(const std::filesystem::path& folder,
                                      std::string_view suggested) {
    std::string name = std::filesystem::path(std::string(suggested)).filename().string();
    if (name.empty() || name == "." || name == "..") name = "download";
    const std::filesystem::path base(name);
    const std::string stem = base.stem().string();
    const std::string ext = base.extension().string();
    std::filesystem::path target = folder / base;
    for (int i = 1; is_taken(target); ++i)
        target = folder / fmt::format("{} ({}){}", stem, i, ext);
    return target;
}

}  // namespace corvalt::platform
