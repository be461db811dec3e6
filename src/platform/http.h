// The HTTP client every online service uses: HTTPS GET over libcurl with one total
// time-out per request (connecting through the last byte of the body), a redirect limit,
// HTTPS only for the request and every redirect, a cap on the body, and the body handed
// over piece by piece as it arrives so nothing larger than one piece is held.
//
// Failures are described in the client's own short wording ("error sending request for
// url (...)", "request or response body error", ...); the underlying cause (the TLS or
// socket error) goes to the diagnostic facade only, never into the text the user sees.
// Proxies come from the usual environment variables (libcurl reads them); trust roots are
// the system CA bundle unless a CA file is given.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace corvalt::platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientSettings {
    // Covers the whole exchange: connecting, TLS, redirects, headers and the body.
    std::chrono::milliseconds timeout{std::chrono::seconds(600)};
    long max_redirects = 10;
    // Sent with every request of the client; a name here replaces libcurl's own header of
    // that name (its only one is "Accept: */*").
    Headers headers;
    // Trust roots in PEM; empty means the system CA bundle.
    std::filesystem::path ca_file;
};

// The final response head, after redirects.
struct Head {
    long status = 0;
    std::optional<std::uint64_t> content_length;  // absent when the response states none
};

struct Failure {
    enum class Kind {
        Builder,   // the client or the address cannot be used
        Request,   // no response head arrived (name, connection, TLS, time-out)
        Redirect,  // a redirect could not be followed (too many, not HTTPS)
        Body,      // the body broke off, timed out or passed its cap
        Consumer,  // the consumer of the body stopped the request with its own text
    };
    Kind kind = Kind::Request;
    std::string text;
};

// Receives one response. Both calls come from the thread that runs the request.
class BodyConsumer {
  public:
    virtual ~BodyConsumer() = default;
    // Once, with the final head. False leaves the body unread and ends the request there,
    // successfully.
    virtual tl::expected<bool, std::string> on_head(const Head& head) = 0;
    // Each piece of the body, in order. An error text ends the request as a Consumer
    // failure carrying that text.
    virtual tl::expected<void, std::string> on_body(std::string_view piece) = 0;
};

class Client {
  public:
    // "builder error" when libcurl cannot give a handle or the CA file cannot be read.
    static tl::expected<Client, std::string> build(ClientSettings settings);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Runs one GET on the calling thread. max_body caps the body in bytes.
    tl::expected<Head, Failure> get(const std::string& url, const Headers& headers,
                                    BodyConsumer& consumer, std::uint64_t max_body);

    // The same on a thread of its own; the caller resumes on its executor. The client and
    // the consumer must stay alive until it completes (they do when they live in the
    // awaiting coroutine).
    asio::awaitable<tl::expected<Head, Failure>> async_get(std::string url, Headers headers,
                                                           BodyConsumer& consumer,
                                                           std::uint64_t max_body);

  private:
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A whole body read into memory; left empty when the status is outside 200 to 299 (that
// body is not read).
struct TextResponse {
    Head head;
    std::string body;
};
asio::awaitable<tl::expected<TextResponse, Failure>> fetch_text(Client& client, std::string url,
                                                                Headers headers,
                                                                std::uint64_t max_body);

inline bool is_success(long status) { return status >= 200 && status <= 299; }

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string status_text(long status);

// The path of an absolute URL as it stands in the address (escapes kept, dot segments
// resolved), or none when the address does not parse.
std::optional<std::string> url_path(std::string_view url);

}  // namespace corvalt::platform::http
