// The download rule on the web context: a download is saved only when the application's own
// page starts it from a blob: address of its own origin; it goes to the user's Download
// folder under its base name, never over an existing file. Every other one is cancelled
// before a byte is written.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace corvalt::platform::gtk {

class DownloadGuard {
public:
    explicit DownloadGuard(std::string scheme) : scheme_(std::move(scheme)) {}
    DownloadGuard(const DownloadGuard&) = delete;
    DownloadGuard& operator=(const DownloadGuard&) = delete;

    void watch(WebKitWebContext* context);
    // The application's view; downloads of any other view are refused. Main thread only.
    void attach(WebKitWebView* view) { view_ = view; }

private:
    static void on_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
    static gboolean on_destination(WebKitDownload* download, gchar* suggested, gpointer);
    bool accepts(WebKitDownload* download) const;

    const std::string scheme_;
    WebKitWebView* view_ = nullptr;
};

}  // namespace corvalt::platform::gtk
