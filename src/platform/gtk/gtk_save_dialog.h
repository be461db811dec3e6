// The save dialog as a GtkFileChooserNative, modal for the main window. It runs a nested
// main loop, so events queued for the page keep flowing while it is open.
#pragma once

#include <gtk/gtk.h>

#include "platform/save_dialog.h"

namespace corvalt::platform::gtk {

class GtkSaveDialog final : public SaveDialog {
public:
    explicit GtkSaveDialog(GtkWindow* parent) : parent_(parent) {}
    std::optional<std::filesystem::path> ask(const SaveDialogRequest& request) override;

private:
    GtkWindow* parent_;
};

}  // namespace corvalt::platform::gtk
