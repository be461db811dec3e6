#include "platform/gtk/gtk_downloads.h"

#include <filesystem>
#include <string_view>

#include "core/diag.h"
#include "platform/downloads.h"

namespace corvalt::platform::gtk {

void DownloadGuard::watch(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(&DownloadGuard::on_started), this);
}

// WebKitGTK tells the host neither the frame nor the document that started a download; the
// address does tell its origin, and only a document of our own origin can make a blob: of
// it. Frames of other origins (the remote shop page, data: and sandboxed frames) and a
// top-frame navigation to data: or another origin's blob: are all refused here.
bool DownloadGuard::accepts(WebKitDownload* download) const {
    if (!view_ || webkit_download_get_web_view(download) != view_) return false;
    const char* page = webkit_web_view_get_uri(view_);
    if (!page || std::string_view(page).rfind(scheme_ + "://", 0) != 0) return false;
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri && is_own_blob_address(uri, scheme_);
}

void DownloadGuard::on_started(WebKitWebContext*, WebKitDownload* download, gpointer self_ptr) {
    auto* self = static_cast<DownloadGuard*>(self_ptr);
    if (!self->accepts(download)) {
        WebKitURIRequest* request = webkit_download_get_request(download);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        // Only the scheme: the rest of a data: address can be the whole file.
        std::string_view shown = uri ? uri : "";
        shown = shown.substr(0, shown.find(':'));
        diag::warn("host: refused a download from a {}: address", shown);
        webkit_download_cancel(download);
        return;
    }
    webkit_download_set_allow_overwrite(download, FALSE);
    g_signal_connect(download, "decide-destination", G_CALLBACK(&DownloadGuard::on_destination),
                     nullptr);
}

gboolean DownloadGuard::on_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    const std::filesystem::path folder =
        dir ? std::filesystem::path(dir) : std::filesystem::path(g_get_home_dir()) / "Downloads";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto target = download_target(folder, suggested ? suggested : "");
    gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    if (uri) {
        webkit_download_set_destination(download, uri);
        g_free(uri);
    } else {
        webkit_download_cancel(download);
    }
    return TRUE;
}

}  // namespace corvalt::platform::gtk
