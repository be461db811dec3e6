// The page bridge of the window's web view: the bridge scripts, the message channel in the
// token keeper's script world, and the road of each call to the command handler and of its
// one answer back to the page.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "platform/host.h"

namespace corvalt::platform::gtk {

class PageBridge {
public:
    // post queues a function for the main thread. Answers and events all go through it, so
    // the page receives them in the order they were given, from whichever thread.
    PageBridge(std::string scheme, std::string version, CommandHandler commands,
               std::function<void(std::function<void()>)> post);
    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;

    // Adds the scripts and the channel to the content manager of the view to be created.
    void install(WebKitUserContentManager* content);
    // The view that answers and events go to; nullptr once it is gone. Main thread only.
    void attach(WebKitWebView* view) { view_ = view; }
    // Delivers an event to the page's listeners. Any thread.
    void emit(std::string_view event, const Json& payload);

    // Reads one message of the channel and answers it, or logs and drops it. Main thread.
    void handle(std::string_view text);

private:
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer self);
    void run_in_page(std::string script);

    const std::string scheme_;
    const std::string version_;
    const std::string token_;
    CommandHandler commands_;
    std::function<void(std::function<void()>)> post_;
    WebKitWebView* view_ = nullptr;
};

}  // namespace corvalt::platform::gtk
