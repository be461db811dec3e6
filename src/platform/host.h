// The desktop host: one window with a web view showing the embedded interface, the
// bridge between the page and the command dispatcher, and the main loop. This header is
// what the rest of the application sees; the GTK/WebKitGTK backend lives in gtk/ and no
// other code includes a GTK or WebKit header.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatcher.h"
#include "core/events.h"
#include "core/json.h"
#include "platform/save_dialog.h"

namespace corvalt::platform {

struct WindowSpec {
    std::string label = "main";
    std::string title;
    std::string page = "index.html";
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

struct SchemeResponse {
    std::vector<std::uint8_t> bytes;
    std::string mime;
};

using SchemeHandler = std::function<tl::expected<SchemeResponse, std::string>(std::string_view)>;
using CommandReply = std::function<void(tl::expected<Json, std::string>)>;
// Answers through reply and returns true when the name is a command; false otherwise.
using CommandHandler =
    std::function<bool(const std::string& name, CommandPayload payload, CommandReply reply)>;

struct HostConfig {
    WindowSpec window;
    std::string scheme = "corvalt";
    std::string version;
    SchemeHandler serve;
    std::filesystem::path web_data_dir;
    std::filesystem::path web_cache_dir;
    bool automation = false;
};

class Host : public EventSink {
public:
    // Runs the main loop on the calling thread; on_ready runs once, on the main thread,
    // after the window exists and before the page can issue a command. Returns when the
    // last window has closed.
    virtual int run(std::function<void()> on_ready) = 0;
    // Queues fn for the main thread. Calls from any thread run in the order they were posted.
    virtual void post(std::function<void()> fn) = 0;
    virtual bool set_title(const std::string& title) = 0;
    virtual bool has_main_window() const = 0;
    // Asks the main window to close as if the user had closed it. Main thread only.
    virtual void close_main_window() = 0;
    virtual std::shared_ptr<SaveDialog> save_dialog() = 0;
};

std::unique_ptr<Host> create_gtk_host(HostConfig config, CommandHandler commands);

}  // namespace corvalt::platform
