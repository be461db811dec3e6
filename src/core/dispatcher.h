// The single entry for the interface's named commands. Each module adds its commands to
// the table; a call is matched by exact name, its arguments are read in the order the
// handler asks for them, and it is answered exactly once with a JSON value or an error
// text. Synchronous commands run on the calling (main) thread and answer before invoke()
// returns; asynchronous ones become a coroutine on the runtime and answer when it ends.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_read.h"

namespace corvalt {

using CommandResult = tl::expected<Json, std::string>;
using ReplyFn = std::function<void(CommandResult)>;

// What a call carries: normally one JSON object; a raw bytes body is marked as such.
struct CommandPayload {
    CommandPayload() = default;
    explicit CommandPayload(Json arguments, bool bytes_body = false)
        : args(std::move(arguments)), bytes(bytes_body) {}

    Json args = Json::object();
    bool bytes = false;
    // Set when the argument text could not be read at all (malformed, nested too deep):
    // the call is then answered with an argument error as soon as its name is found.
    std::optional<JsonTextError> unreadable;

    // The payload of an argument object that arrives as JSON text.
    static CommandPayload from_text(std::string_view text);
};

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class U>
inline constexpr bool is_optional<std::optional<U>> = true;
}  // namespace detail

class CommandArgs {
public:
    CommandArgs(std::string command, CommandPayload payload)
        : command_(std::move(command)), payload_(std::move(payload)) {}

    const std::string& command() const { return command_; }

    // A required key: absent is "command {} missing required key {}". With T an
    // std::optional, an absent key, null, or arguments that are no object read as none.
    template <class T>
    tl::expected<T, std::string> get(std::string_view key) const {
        if (payload_.bytes) return tl::unexpected(bytes_payload_text(key));
        const Json* value = find(key);
        if (value == nullptr) {
            if constexpr (detail::is_optional<T>) {
                return T{};
            } else {
                return tl::unexpected(missing_key_text(key));
            }
        }
        auto read = read_json<T>(*value);
        if (!read) return tl::unexpected(invalid_args_text(key, read.error()));
        return read;
    }

    std::string missing_key_text(std::string_view key) const;
    std::string invalid_args_text(std::string_view key, std::string_view message) const;
    std::string bytes_payload_text(std::string_view key) const;
    std::string unreadable_args_text(const JsonTextError& error) const;

private:
    const Json* find(std::string_view key) const;

    std::string command_;
    CommandPayload payload_;
};

using SyncHandler = std::function<CommandResult(const CommandArgs&)>;
using AsyncHandler = std::function<asio::awaitable<CommandResult>(CommandArgs)>;

class Dispatcher {
public:
    explicit Dispatcher(asio::any_io_executor runtime) : runtime_(std::move(runtime)) {}

    void add(std::string name, SyncHandler handler);
    void add_async(std::string name, AsyncHandler handler);
    bool has(std::string_view name) const;

    // True when the name is a command (the call is then answered through reply); false
    // when it is not, and the caller answers not_found_text(name).
    bool invoke(const std::string& name, CommandPayload payload, ReplyFn reply) const;

    static std::string not_found_text(std::string_view name);

private:
    struct Entry {
        SyncHandler sync;
        AsyncHandler async;
    };
    asio::any_io_executor runtime_;
    std::map<std::string, Entry, std::less<>> table_;
};

}  // namespace corvalt
