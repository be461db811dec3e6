// Which page downloads the window accepts and where they go. The only file the interface
// hands to the web view is one it generated itself (the fallback CSV, an object address it
// clicks as a download link); every other download is refused, whoever starts it.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvalt::platform {

// True for a blob: address of the application's own origin (`<scheme>://localhost`): only
// a document of that origin can have made it.
bool is_own_blob_address(std::string_view uri, std::string_view scheme);

// Where a download named `suggested` by the page is saved in folder: its base name alone,
// with " (1)", " (2)", ... before the extension while that name is taken, so no existing
// file (nor a link of that name) is ever written over.
std::filesystem::path download_target(const std::filesystem::path& folder,
                                      std::string_view suggested);

}  // namespace corvalt::platform
