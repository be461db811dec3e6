// GTK 3 + WebKitGTK 4.1 backend of the host: the window "main", the web view with its
// navigation rules, the application scheme serving the embedded assets and the main-thread
// queue. The page bridge and the download rule have files of their own.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "core/diag.h"
#include "platform/downloads.h"
#include "platform/gtk/gtk_bridge.h"
#include "platform/gtk/gtk_downloads.h"
#include "platform/gtk/gtk_save_dialog.h"
#include "platform/host.h"

namespace corvalt::platform {
namespace {

// Owns the one web context, view and window, plus a locked task queue drained on the GLib main
// loop; a Host built here must have run() called before any view-dependent member does anything
// but return false or no-op.
class GtkHost final : public Host {
public:
    // config_ is declared before bridge_ and downloads_, so config_.scheme and config_.version are
    // already set when they are read here. The bridge is handed post() as its way back onto the
    // main thread.
    GtkHost(HostConfig config, CommandHandler commands)
        : config_(std::move(config)),
          bridge_(config_.scheme, config_.version, std::move(commands),
                  [this](std::function<void()> fn) { post(std::move(fn)); }),
          downloads_(config_.scheme) {}

    // Only the context is released here; the view and window belong to GTK and go with the
    // window's destruction.
    ~GtkHost() override {
        if (context_) g_object_unref(context_);
    }

    int run(std::function<void()> on_ready) override {
        // Returns 101 without touching WebKit when no display can be opened, so no context or
        // window exists in that case.
        if (!gtk_init_check(nullptr, nullptr)) {
            std::fprintf(stderr, "cannot open the display\n");
            return 101;
        }
        // The order matters: the view is created with context_, and the save dialog needs window_
        // as its parent.
        create_context();
        create_window();
        save_dialog_ = std::make_shared<gtk::GtkSaveDialog>(GTK_WINDOW(window_));
        if (on_ready) on_ready();
        // The page loads only after setup, so no command can arrive before the states exist.
        auto uri = fmt::format("{}://localhost/{}", config_.scheme, config_.window.page);
        webkit_web_view_load_uri(view_, uri.c_str());
        gtk_main();
        return 0;
    }

    // Every call appends to the queue, but only the first call after a drain schedules a new one;
    // later calls see drain_scheduled_ already set and rely on that pending drain. GLib runs drain
    // at once when the caller already owns the default main context, otherwise from the main loop.
    void post(std::function<void()> fn) override {
        bool schedule = false;
        {
            std::lock_guard lock(queue_mutex_);
            queue_.push_back(std::move(fn));
            schedule = !drain_scheduled_;
            drain_scheduled_ = true;
        }
        // A null context means the default main context, the one gtk_main() iterates.
        if (schedule) g_main_context_invoke(nullptr, &GtkHost::drain, this);
    }

    // Always reports success; whether the page is there to receive the event is left to the
    // bridge.
    bool emit(std::string_view event, const Json& payload) override {
        bridge_.emit(event, payload);
        return true;
    }

    bool set_title(const std::string& title) override {
        // window_ is null before run() creates it and again after on_destroy, so the title is only
        // set while the window exists.
        if (!window_) return false;
        gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
        return true;
    }

    bool has_main_window() const override { return window_ != nullptr; }

    void close_main_window() override {
        if (window_) gtk_window_close(GTK_WINDOW(window_));
    }

    std::shared_ptr<SaveDialog> save_dialog() override { return save_dialog_; }

private:
    // Takes the whole queue under the lock and clears the flag before running anything, so tasks
    // may call post() themselves: their work lands in a fresh queue and schedules the next drain
    // instead of being lost.
    static gboolean drain(gpointer self_ptr) {
        auto* self = static_cast<GtkHost*>(self_ptr);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(self->queue_mutex_);
            batch.swap(self->queue_);
            self->drain_scheduled_ = false;
        }
        // Tasks run outside the lock and in posting order; a std::exception from one is logged and
        // the rest of the batch still runs.
        for (auto& fn : batch) {
            try {
                fn();
            } catch (const std::exception& e) {
                diag::warn("host: main-thread task failed: {}", e.what());
            }
        }
        // One-shot source; post() schedules a new one when needed.
        return G_SOURCE_REMOVE;
    }

    void create_context() {
        auto data_dir = config_.web_data_dir.string();
        auto cache_dir = config_.web_cache_dir.string();
        // Web storage and cache go to the configured directories instead of the user's default
        // WebKit locations.
        WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
            WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(),
            "base-cache-directory", cache_dir.c_str(), nullptr));
        context_ = webkit_web_context_new_with_website_data_manager(manager);
        // The context keeps its own reference to the manager, so the local one is dropped at once.
        g_object_unref(manager);

        // Every request for the application scheme is answered by on_scheme with this host as user
        // data.
        webkit_web_context_register_uri_scheme(context_, config_.scheme.c_str(), &GtkHost::on_scheme,
                                               this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        // Treated like https: a secure context with a normal origin, so local storage and
        // module scripts work as on a real site.
        webkit_security_manager_register_uri_scheme_as_secure(security, config_.scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.scheme.c_str());

        // The download rule is attached to the context before any view exists, so it is in force
        // for the first page load.
        downloads_.watch(context_);
        // Automation is allowed only when the configuration asks for it; otherwise no session can
        // start and on_automation is never connected.
        if (config_.automation) {
            webkit_web_context_set_automation_allowed(context_, TRUE);
            g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkHost::on_automation),
                             this);
        }
    }

    void create_window() {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // The bridge installs its scripts and message handlers into the content manager before the
        // view is built on it.
        bridge_.install(content);

        WebKitSettings* settings = webkit_settings_new();
        // No inspector and no script-opened windows; scripting stays enabled because the interface
        // is a page.
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_javascript(settings, TRUE);

        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                             "user-content-manager", content, "settings", settings,
                                             "is-controlled-by-automation",
                                             config_.automation ? TRUE : FALSE, nullptr));
        // The view holds its own references to the content manager and settings, so the local ones
        // are released here.
        g_object_unref(content);
        g_object_unref(settings);
        bridge_.attach(view_);
        // Both helpers keep a raw pointer to the view; on_destroy clears them again with nullptr.
        downloads_.attach(view_);

        // decide-policy gates navigations and responses, create refuses popups, permission-request
        // denies every request, and a crashed web process triggers a reload.
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkHost::on_decide_policy), this);
        g_signal_connect(view_, "create", G_CALLBACK(&GtkHost::on_create), this);
        g_signal_connect(view_, "permission-request", G_CALLBACK(&GtkHost::on_permission), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkHost::on_web_process_gone),
                         this);
        // window.close() of the page is not honoured; an automation session closing its
        // browsing context is, and ends the application as closing the window would.
        g_signal_connect(view_, "close", G_CALLBACK(&GtkHost::on_view_close), this);

        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), config_.window.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), config_.window.width,
                                    config_.window.height);
        // Only the minimum size is given; other hint fields stay zero and are ignored because only
        // GDK_HINT_MIN_SIZE is passed.
        GdkGeometry hints{};
        hints.min_width = config_.window.min_width;
        hints.min_height = config_.window.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        // Destroying the window ends gtk_main and with it run().
        g_signal_connect(window_, "destroy", G_CALLBACK(&GtkHost::on_destroy), this);
        gtk_widget_show_all(window_);
        gtk_widget_grab_focus(GTK_WIDGET(view_));
    }

    bool is_app_uri(std::string_view uri) const {
        return uri.rfind(config_.scheme + "://", 0) == 0;
    }

    bool allowed_in_frame(std::string_view uri) const {
        for (std::string_view ok : {"https://", "about:", "data:", "blob:"})
            if (uri.rfind(ok, 0) == 0) return true;
        return is_app_uri(uri);
    }

    static void on_destroy(GtkWidget*, gpointer self_ptr) {
        auto* self = static_cast<GtkHost*>(self_ptr);
        // Clearing these makes set_title return false, has_main_window false and close_main_window
        // a no-op once the widgets are gone.
        self->window_ = nullptr;
        self->view_ = nullptr;
        self->bridge_.attach(nullptr);
        self->downloads_.attach(nullptr);
        gtk_main_quit();
    }

    static void on_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
        auto* self = static_cast<GtkHost*>(self_ptr);
        const char* path = webkit_uri_scheme_request_get_path(request);
        // A request without a path is served as the root "/".
        auto served = self->config_.serve(path ? path : "/");
        // A failed lookup finishes the request with an error whose message is the handler's error
        // text, so the page sees a failed load instead of an empty body.
        if (!served) {
            GError* error = g_error_new_literal(g_quark_from_static_string("corvalt-assets"), 1,
                                                served.error().c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // The vector is moved to the heap so its buffer outlives this function; GBytes deletes it
        // through the free function once the last reference to the bytes is dropped.
        auto* owned = new std::vector<std::uint8_t>(std::move(served->bytes));
        GBytes* bytes = g_bytes_new_with_free_func(
            owned->data(), owned->size(),
            [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
        // Also as a header, so the page's own requests (fetch) see the type.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_replace(headers, "Content-Type", served->mime.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
        // Once finished, WebKit holds what it needs, so the local references to response, stream
        // and bytes are released.
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // Returning TRUE means this handler settled the decision; FALSE leaves it to WebKit's default
    // handling.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self_ptr) {
        auto* self = static_cast<GtkHost*>(self_ptr);
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                // WebKit asks here for iframes as well and does not say which frame; the
                // top frame is held to the application's scheme at the response below.
                auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                WebKitNavigationAction* action =
                    webkit_navigation_policy_decision_get_navigation_action(nav);
                const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                // A navigation without a URI is checked as an empty string and therefore ignored.
                if (!self->allowed_in_frame(uri ? uri : "")) {
                    webkit_policy_decision_ignore(decision);
                    return TRUE;
                }
                return FALSE;
            }
            // New-window requests are always ignored; on_create refuses the view as well.
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                webkit_policy_decision_ignore(decision);
                return TRUE;
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
                auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
                // Subframe documents and subresources pass here; only the top-frame document is
                // checked.
                if (!webkit_response_policy_decision_is_main_frame_main_resource(resp)) return FALSE;
                const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(resp));
                std::string_view u = uri ? uri : "";
                // A file the page generated itself is saved (the download rule has the last
                // word); any other top-frame page must come from our scheme.
                if (is_own_blob_address(u, self->config_.scheme)) {
                    webkit_policy_decision_download(decision);
                    return TRUE;
                }
                // Anything else in the top frame, including https pages allowed inside frames, is
                // refused unless it comes from the application scheme.
                if (!self->is_app_uri(u)) {
                    diag::warn("host: refused a top-frame page outside the application");
                    webkit_policy_decision_ignore(decision);
                    return TRUE;
                }
                return FALSE;
            }
            default:
                return FALSE;
        }
    }

    static void on_view_close(WebKitWebView*, gpointer self_ptr) {
        auto* self = static_cast<GtkHost*>(self_ptr);
        // Without automation the page's close request is dropped and the window stays open.
        if (self->config_.automation) self->close_main_window();
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
        return nullptr;  // no popups
    }

    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
        // Every permission request (camera, location, notifications and so on) is denied without
        // asking the user.
        webkit_permission_request_deny(request);
        return TRUE;
    }

    static void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                    gpointer) {
        diag::warn("host: web process ended ({}), reloading", static_cast<int>(reason));
        // Reloads the current page in the same view, so the interface comes back without a
        // restart.
        webkit_web_view_reload(view);
    }

    static void on_automation(WebKitWebContext*, WebKitAutomationSession* session,
                              gpointer self_ptr) {
        auto* self = static_cast<GtkHost*>(self_ptr);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "Corvalt");
        unsigned major = 0, minor = 0, micro = 0;
        // Fields the version string lacks stay 0: "1.4" gives 1.4.0, and a string that does not
        // start with a number gives 0.0.0.
        std::sscanf(self->config_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
        webkit_application_info_set_version(info, major, minor, micro);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkHost::on_automation_view),
                         self);
    }

    // The session drives the application's existing view instead of a new one; after the window is
    // destroyed this returns null.
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self_ptr) {
        return static_cast<GtkHost*>(self_ptr)->view_;
    }

    HostConfig config_;
    gtk::PageBridge bridge_;
    gtk::DownloadGuard downloads_;
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* window_ = nullptr;
    // Created in run() once the window exists; null before that.
    std::shared_ptr<SaveDialog> save_dialog_;

    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
    // True from the post() that schedules a drain until that drain takes the queue; guarded by
    // queue_mutex_.
    bool drain_scheduled_ = false;
};

}  // namespace

// Only constructs the host; the display, context and window are created later by run().
std::unique_ptr<Host> create_gtk_host(HostConfig config, CommandHandler commands) {
    return std::make_unique<GtkHost>(std::move(config), std::move(commands));
}

}  // namespace corvalt::platform
