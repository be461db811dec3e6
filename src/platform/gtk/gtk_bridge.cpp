/*
 * Wires the page bridge into WebKitGTK. install fills the placeholders in both scripts and
 * registers the channel in the keeper's world. on_message turns each posted value into text for
 * handle. handle checks the page address, reads the message, and sends it either to the command
 * handler or straight to an error answer. Every answer and event becomes a script call on the
 * page's native object and is queued through post_, so run_in_page runs it against whatever view
 * is attached at that moment.
 */
#include "platform/gtk/gtk_bridge.h"

#include <fmt/format.h>

#include <variant>

#include "core/diag.h"
#include "platform/bridge_message.h"
#include "platform/gtk/bridge_script.h"

namespace corvalt::platform::gtk {
namespace {

constexpr const char* kChannel = "corvalt";

// Replaces every occurrence and resumes the search after the inserted text, so a value that
// contains the placeholder is not expanded again. For example, "@A@-@A@" with the value "x"
// becomes "x-x".
std::string with_value(std::string script, std::string_view placeholder, std::string_view value) {
    for (auto pos = script.find(placeholder); pos != std::string::npos;
         pos = script.find(placeholder, pos + value.size()))
        script.replace(pos, placeholder.size(), value);
    return script;
}

std::string js_string(std::string_view text) { return to_json_text(Json(std::string(text))); }

// world: nullptr for the page's own script world.
void add_top_frame_script(WebKitUserContentManager* content, const std::string& source,
                          const char* world) {
    constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    constexpr auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), frames, time, world, nullptr,
                                                 nullptr)
              : webkit_user_script_new(source.c_str(), frames, time, nullptr, nullptr);
    if (!script) return;
    webkit_user_content_manager_add_script(content, script);
    // The content manager keeps its own reference, so this one is released at once.
    webkit_user_script_unref(script);
}

}  // namespace

// The token is drawn once per bridge. The same value goes into the keeper script and is required
// of every message in handle.
PageBridge::PageBridge(std::string scheme, std::string version, CommandHandler commands,
                       std::function<void(std::function<void()>)> post)
    : scheme_(std::move(scheme)),
      version_(std::move(version)),
      token_(make_launch_token()),
      commands_(std::move(commands)),
      post_(std::move(post)) {}

void PageBridge::install(WebKitUserContentManager* content) {
    // WebKitGTK does not say which frame posted a message. The channel is therefore
    // registered in the keeper's world alone: page script of any frame cannot reach it, and
    // the keeper runs in the top frame only.
    g_signal_connect(content, "script-message-received::corvalt",
                     G_CALLBACK(&PageBridge::on_message), this);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kChannel,
                                                                         kBridgeWorld);
    // Both scripts get the same event name, so the keeper listens for exactly the event that the
    // page script dispatches.
    const std::string call_event = js_string(kCallEvent);
    add_top_frame_script(
        content,
        with_value(with_value(kPageBridgeScript, "@CALL_EVENT@", call_event), "@VERSION@", js_string(version_)),
        nullptr);
    add_top_frame_script(
        content,
        with_value(with_value(kTokenKeeperScript, "@CALL_EVENT@", call_event), "@TOKEN@", js_string(token_)),
        kBridgeWorld);
}

void PageBridge::emit(std::string_view event, const Json& payload) {
    // The && guard makes the script do nothing on a page where the page bridge never defined its
    // object.
    auto script = fmt::format("window.__CORVALT_NATIVE__&&window.__CORVALT_NATIVE__.event({},{});",
                              js_string(event), to_json_text(payload));
    post_([this, script = std::move(script)]() mutable { run_in_page(std::move(script)); });
}

void PageBridge::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                            gpointer self) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        diag::warn("bridge: dropped a message that is no text");
        return;
    }
    // A null string becomes empty text, which read_bridge_message drops because it lacks the
    // token.
    char* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    static_cast<PageBridge*>(self)->handle(text);
}

void PageBridge::handle(std::string_view text) {
    const char* page = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    // The page address must start with "<scheme>://". This is checked before the token, and a
    // message that fails it is dropped without an answer.
    if (!page || std::string_view(page).rfind(scheme_ + "://", 0) != 0) {
        diag::warn("bridge: dropped a message from a page outside the application");
        return;
    }
    auto message = read_bridge_message(text, token_);
    if (auto* drop = std::get_if<BridgeDrop>(&message)) {
        diag::warn("bridge: dropped {} ({} bytes)", drop->reason, text.size());
        return;
    }
    const std::uint64_t id = std::holds_alternative<BridgeCall>(message)
                                 ? std::get<BridgeCall>(message).id
                                 : std::get<BridgeRefusal>(message).id;
    // The closure holds only the id and this, so the command handler may call it later. Success
    // sends the result as JSON, and failure sends the error text as a JavaScript string to reject
    // with.
    CommandReply reply = [this, id](tl::expected<Json, std::string> result) {
        auto script = fmt::format(
            "window.__CORVALT_NATIVE__&&window.__CORVALT_NATIVE__.reply({},{},{});", id,
            result ? "true" : "false",
            result ? to_json_text(*result) : js_string(result.error()));
        post_([this, script = std::move(script)]() mutable { run_in_page(std::move(script)); });
    };
    if (auto* refusal = std::get_if<BridgeRefusal>(&message)) {
        diag::warn("bridge: refused call {}: {}", id, refusal->error);
        reply(tl::unexpected(std::move(refusal->error)));
        return;
    }
    auto& call = std::get<BridgeCall>(message);
    // When the handler returns false, the call is answered here with the not-found error for that
    // command name.
    if (!commands_(call.command, std::move(call.payload), reply))
        reply(tl::unexpected(Dispatcher::not_found_text(call.command)));
}

void PageBridge::run_in_page(std::string script) {
    // Scripts queued before attach, or after the view is gone, are dropped.
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace corvalt::platform::gtk
