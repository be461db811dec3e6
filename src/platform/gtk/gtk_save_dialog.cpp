/*
 * Asks the user for a save path with a native file chooser that is modal for the parent window,
 * offers an optional single filter and a suggested name, and returns the chosen path or nothing
 * when the user cancels.
 */
#include "platform/gtk/gtk_save_dialog.h"

namespace corvalt::platform::gtk {

std::optional<std::filesystem::path> GtkSaveDialog::ask(const SaveDialogRequest& request) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The chooser itself asks before an existing file is overwritten.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.filter_pattern.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, request.filter_name.c_str());
        gtk_file_filter_add_pattern(filter, request.filter_pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
    std::optional<std::filesystem::path> chosen;
    // Blocks in a nested loop until the user answers; cancel or close leaves chosen empty.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // A choice that has no local file name yields nullptr and is treated like a cancel.
        if (char* name = gtk_file_chooser_get_filename(chooser)) {
            chosen = std::filesystem::path(name);
            g_free(name);
        }
    }
    g_object_unref(dialog);
    return chosen;
}

}  // namespace corvalt::platform::gtk
