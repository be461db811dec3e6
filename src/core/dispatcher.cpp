/*
 * Turns named calls into handler runs. Registration fills one table keyed by name, each entry
 * holding either a synchronous or an asynchronous handler. invoke looks the name up and answers
 * unreadable argument text at once. It then either calls the synchronous handler inline or spawns
 * the asynchronous one on the runtime executor. CommandArgs reads keys from the payload and builds
 * the error texts that replies carry.
 */
#include "core/dispatcher.h"

#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include <exception>
#include <memory>
#include <stdexcept>

#include "core/diag.h"

namespace corvalt {

CommandPayload CommandPayload::from_text(std::string_view text) {
    CommandPayload payload;
    // A text that fails to parse leaves args as the default empty object and records the error, so
    // invoke can report it once the name is known.
    auto parsed = parse_json_text(text);
    if (parsed)
        payload.args = std::move(*parsed);
    else
        payload.unreadable = std::move(parsed.error());
    return payload;
}

const Json* CommandArgs::find(std::string_view key) const {
    // Arguments that are not an object, such as an array or a number, act as if every key were
    // absent: optional keys read as none and required ones as missing.
    if (!payload_.args.is_object()) return nullptr;
    auto it = payload_.args.find(key);
    return it == payload_.args.end() ? nullptr : &*it;
}

std::string CommandArgs::missing_key_text(std::string_view key) const {
    return fmt::format("command {} missing required key {}", command_, key);
}

std::string CommandArgs::invalid_args_text(std::string_view key, std::string_view message) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message);
}

std::string CommandArgs::bytes_payload_text(std::string_view key) const {
    return fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", command_,
        key);
}

std::string CommandArgs::unreadable_args_text(const JsonTextError& error) const {
    // An empty key means the fault lies outside every member, so the message names only the
    // command; otherwise it names the member, as in "invalid args `name` for command `x`: ...".
    if (error.key.empty())
        return fmt::format("invalid args for command `{}`: {}", command_, error.message);
    return invalid_args_text(error.key, error.message);
}

void Dispatcher::add(std::string name, SyncHandler handler) {
    // emplace leaves an existing entry untouched and reports false, so registering a name twice
    // throws instead of replacing the first handler.
    if (!table_.emplace(std::move(name), Entry{std::move(handler), {}}).second)
        throw std::logic_error("command registered twice");
}

void Dispatcher::add_async(std::string name, AsyncHandler handler) {
    if (!table_.emplace(std::move(name), Entry{{}, std::move(handler)}).second)
        throw std::logic_error("command registered twice");
}

bool Dispatcher::has(std::string_view name) const { return table_.find(name) != table_.end(); }

std::string Dispatcher::not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

namespace {
std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}
}  // namespace

bool Dispatcher::invoke(const std::string& name, CommandPayload payload, ReplyFn reply) const {
    auto it = table_.find(name);
    if (it == table_.end()) return false;
    // This check comes after the lookup, so an unknown name is still answered as not found even
    // when its arguments are unreadable.
    if (payload.unreadable) {
        auto error = *std::move(payload.unreadable);
        reply(tl::unexpected(CommandArgs(name, {}).unreadable_args_text(error)));
        return true;
    }
    CommandArgs args(name, std::move(payload));
    if (it->second.sync) {
        CommandResult result;
        try {
            result = it->second.sync(args);
        } catch (...) {
            // A handler is not supposed to throw; if one does, the call is still answered.
            auto text = exception_text(std::current_exception());
            diag::warn("command {} failed: {}", name, text);
            result = tl::unexpected(std::move(text));
        }
        reply(std::move(result));
        return true;
    }
    // The handler is copied so the coroutine holds its own callable rather than a reference into
    // the table.
    auto handler = it->second.async;
    auto shared_reply = std::make_shared<ReplyFn>(std::move(reply));
    asio::co_spawn(
        runtime_,
        [handler, args = std::move(args)]() mutable -> asio::awaitable<CommandResult> {
            co_return co_await handler(std::move(args));
        },
        [shared_reply, name](std::exception_ptr e, CommandResult result) {
            if (e) {
                auto text = exception_text(e);
                diag::warn("command {} failed: {}", name, text);
                result = tl::unexpected(std::move(text));
            }
            (*shared_reply)(std::move(result));
        });
    return true;
}

}  // namespace corvalt
