// The native save dialog, behind an interface so tests answer it themselves.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvalt::platform {

struct SaveDialogRequest {
    std::string title;
    std::string filter_name;     // e.g. "CSV"
    std::string filter_pattern;  // e.g. "*.csv"
    std::string default_name;
};

class SaveDialog {
public:
    virtual ~SaveDialog() = default;
    // Modal for the main window; the chosen path, or none when the user cancels.
    virtual std::optional<std::filesystem::path> ask(const SaveDialogRequest& request) = 0;
};

}  // namespace corvalt::platform
