// The remote update configuration: the record the update service answers, how a response
// body is read into it (strictly: one JSON object, no duplicate keys, exact types), how the
// address for this platform is chosen, and the fetch behind fetch_remote_update_config.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "app_update/settings.h"
#include "core/json.h"
#include "platform/http.h"

namespace corvalt::app_update {

struct RemoteUpdateConfig {
    std::string version;
    std::optional<std::string> updated;
    std::optional<std::string> notes;
    std::optional<std::string> notes_zh;
    std::optional<std::string> notes_en;
    std::string download_url;
    std::optional<std::string> download_url_windows;
    std::optional<std::string> download_url_macos;
    bool force_update = false;

    bool operator==(const RemoteUpdateConfig&) const = default;
};

// Reads a response body whole, or refuses it with a message naming the reason (for the
// diagnostic log; the user only ever sees the fixed decoding text).
tl::expected<RemoteUpdateConfig, std::string> read_update_config(std::string_view body);

// All nine keys in the record's order; an absent text is null.
Json to_json(const RemoteUpdateConfig& config);

// Puts this platform's address, trimmed, into downloadUrl: on Linux the generic address
// itself, since the service has no key for it.
tl::expected<void, std::string> resolve_platform_download_url(RemoteUpdateConfig& config);
tl::expected<void, std::string> validate_update_config(const RemoteUpdateConfig& config);

// The client of the update feature: the settings' time-out, 10 redirects, only libcurl's
// own "Accept: */*" header.
tl::expected<platform::http::Client, std::string> http_client(const UpdateSettings& settings);

// The service address with the configuration path appended.
std::string update_config_url(const UpdateSettings& settings);

asio::awaitable<tl::expected<RemoteUpdateConfig, std::string>> fetch_remote_update_config(
    UpdateSettings settings);

}  // namespace corvalt::app_update
