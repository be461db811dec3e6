/*
 * Performs HTTPS GET requests through one reusable libcurl easy handle per Client, handing each
 * response to a BodyConsumer as it arrives. Exchange tracks the header blocks libcurl reports,
 * picks out the final head, enforces the body cap and records why a transfer was stopped; get()
 * then maps the libcurl result and those flags to a Head or a Failure. async_get runs get() on a
 * new thread and resumes the coroutine on the caller's executor, and fetch_text builds on it to
 * collect a whole body as text. status_text and url_path are standalone helpers.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "core/diag.h"

namespace corvalt::platform::http {
namespace {

// libcurl's global set-up is not thread-safe before 7.84 and must run once.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Case-insensitive ASCII comparison used for header names; strings of different length never
// match.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Trims spaces and tabs on the left, and also CR and LF on the right, since libcurl hands each
// header line over with its line ending.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Accepts only plain decimal digits. At most 19 digits means at most 9999999999999999999, which
// fits in 64 bits, so the loop cannot overflow; "", "12a" or "+5" give nothing.
std::optional<std::uint64_t> parse_length(std::string_view v) {
    if (v.empty() || v.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// The state of one request, shared with libcurl's callbacks.
struct Exchange {
    CURL* easy = nullptr;
    BodyConsumer* consumer = nullptr;
    // The cap for both the announced Content-Length and the bytes actually received.
    std::uint64_t max_body = 0;

    // The header block being read: libcurl reports every response on the way, redirects
    // and interim ones included; the final head is the first block that is neither.
    bool block_has_location = false;
    bool block_chunked = false;
    std::optional<std::uint64_t> block_length;
    // Set when the last completed block was a redirect; get() uses it to tell a refused redirect
    // target from another unsupported protocol.
    bool last_block_was_redirect = false;

    bool head_seen = false;
    Head head;
    std::uint64_t received = 0;

    // Why we stopped the transfer ourselves, if we did.
    bool stopped = false;  // the consumer declined the body
    bool too_large = false;
    std::optional<std::string> consumer_error;

    // Called once, for the final head. Returns false to make libcurl abort, after recording why:
    // the consumer failed, the consumer declined the body, or the announced length is over the
    // cap.
    bool finish_head() {
        head_seen = true;
        auto r = consumer->on_head(head);
        if (!r) {
            consumer_error = std::move(r.error());
            return false;
        }
        if (!*r) {
            stopped = true;
            return false;
        }
        if (head.content_length && *head.content_length > max_body) {
            too_large = true;
            return false;
        }
        return true;
    }

    // Each header block starts with a status line and ends with a blank line. For "HTTP/1.1 100",
    // blank, "HTTP/1.1 301" with Location, blank, "HTTP/1.1 200" with "Content-Length: 5", blank,
    // the first two blocks are skipped and the third becomes the head with status 200 and length
    // 5.
    bool header_line(std::string_view line) {
        if (head_seen) return true;  // trailers of a chunked body
        std::string_view t = trim_ascii(line);
        if (!t.empty()) {
            // The status line resets the per-block findings so a redirect's headers never leak
            // into the final head.
            if (t.substr(0, 5) == "HTTP/") {  // the status line opens a block
                block_has_location = false;
                block_chunked = false;
                block_length.reset();
                return true;
            }
            auto colon = t.find(':');
            // Lines without a colon, such as folded or malformed ones, are ignored.
            if (colon == std::string_view::npos) return true;
            std::string_view name = trim_ascii(t.substr(0, colon));
            std::string_view value = trim_ascii(t.substr(colon + 1));
            if (iequals(name, "location")) {
                block_has_location = true;
            } else if (iequals(name, "content-length")) {
                block_length = parse_length(value);
            } else if (iequals(name, "transfer-encoding")) {
                // Any Transfer-Encoding header counts as chunked, and the length is then dropped
                // below.
                block_chunked = true;
            }
            return true;
        }
        // The blank line that ends a block.
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        // Interim responses such as 100 Continue are skipped.
        if (code >= 100 && code < 200) return true;
        // A 3xx without Location is not followed, so it is taken as the final response.
        if (code >= 300 && code < 400 && block_has_location) {
            // libcurl follows it, or fails for too many redirects.
            last_block_was_redirect = true;
            return true;
        }
        last_block_was_redirect = false;
        head.status = code;
        // A chunked body's length is unknown even if the block also sent Content-Length.
        head.content_length = block_chunked ? std::nullopt : block_length;
        return finish_head();
    }

    bool body(std::string_view piece) {
        if (!head_seen) {
            // A response whose head ended without the blank line we watch for (HTTP/2
            // reports it all the same; this is only a safety net).
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
            if (!finish_head()) return false;
        }
        // Written as a subtraction so the check cannot overflow, relying on received never
        // exceeding max_body. With a cap of 10, 8 bytes received and a 3-byte piece, 3 > 2 and the
        // transfer stops.
        if (piece.size() > max_body - received) {
            too_large = true;
            return false;
        }
        received += piece.size();
        auto r = consumer->on_body(piece);
        if (!r) {
            consumer_error = std::move(r.error());
            return false;
        }
        return true;
    }
};

// Returning anything other than the full size makes libcurl abort the transfer with a write error;
// exceptions must not cross libcurl's C frames, so they are recorded as consumer errors instead.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    try {
        return ex->header_line(std::string_view(data, size * n)) ? size * n : 0;
    } catch (const std::exception& e) {
        ex->consumer_error = e.what();
        return 0;
    }
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    try {
        return ex->body(std::string_view(data, size * n)) ? size * n : 0;
    } catch (const std::exception& e) {
        ex->consumer_error = e.what();
        return 0;
    }
}

Failure failure(Failure::Kind kind, std::string text) { return Failure{kind, std::move(text)}; }

}  // namespace

struct Client::Impl {
    ClientSettings settings;
    std::unique_ptr<CURL, EasyDeleter> easy;
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

tl::expected<Client, std::string> Client::build(ClientSettings settings) {
    global_init();
    auto impl = std::make_unique<Impl>();
    // The one easy handle is reused by every get() on this client.
    impl->easy.reset(curl_easy_init());
    if (!impl->easy) return tl::unexpected(std::string("builder error"));
    // The CA file is only opened to see that it is readable; libcurl reads it itself during each
    // transfer.
    if (!settings.ca_file.empty()) {
        std::FILE* f = std::fopen(settings.ca_file.c_str(), "rb");
        if (f == nullptr) {
            diag::warn("http: cannot read the CA file {}", settings.ca_file.string());
            return tl::unexpected(std::string("builder error"));
        }
        std::fclose(f);
    }
    impl->settings = std::move(settings);
    return Client(std::move(impl));
}

tl::expected<Head, Failure> Client::get(const std::string& url, const Headers& headers,
                                        BodyConsumer& consumer, std::uint64_t max_body) {
    CURL* c = impl_->easy.get();
    const ClientSettings& s = impl_->settings;
    // Clears every option left by the previous request before this one's are set.
    curl_easy_reset(c);

    Slist list;
    // curl_slist_append leaves the list untouched on failure. On success the owner is released
    // first so that reset does not free the nodes the returned head still links to.
    auto add_header = [&](const std::string& name, const std::string& value) {
        curl_slist* next =
            curl_slist_append(list.get(), fmt::format("{}: {}", name, value).c_str());
        if (next == nullptr) return false;
        (void)list.release();
        list.reset(next);
        return true;
    };
    // Client-wide headers go first, then the ones for this request.
    for (const auto& [name, value] : s.headers)
        if (!add_header(name, value))
            return tl::unexpected(failure(Failure::Kind::Builder, "builder error"));
    for (const auto& [name, value] : headers)
        if (!add_header(name, value))
            return tl::unexpected(failure(Failure::Kind::Builder, "builder error"));

    Exchange ex;
    ex.easy = c;
    ex.consumer = &consumer;
    ex.max_body = max_body;

    char error_detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // Only https is allowed, both for the first request and for every redirect target; a redirect
    // elsewhere fails with CURLE_UNSUPPORTED_PROTOCOL.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, s.max_redirects);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: we run on threads
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    // A proxy tunnel's own "200 Connection established" is not the response.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_detail);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
    if (!s.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file.c_str());

    // Blocks this thread for the whole transfer, including redirects and the time-out.
    const CURLcode rc = curl_easy_perform(c);
    // The handle keeps a pointer to the header list; it must not outlive the transfer.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

    // Our own reasons are checked before the libcurl code, because stopping from a callback always
    // surfaces as a write error there.
    if (ex.consumer_error)
        return tl::unexpected(failure(Failure::Kind::Consumer, *ex.consumer_error));
    if (ex.too_large) {
        diag::debug("http: body of {} passed its cap of {} bytes", url, max_body);
        return tl::unexpected(failure(Failure::Kind::Body, "response body too large"));
    }
    // A body declined by the consumer is not a failure: the head is returned and the aborted
    // transfer is ignored.
    if (ex.stopped) return ex.head;
    if (rc == CURLE_OK) {
        // When no final head was recognised in the headers or the body, it is built from the
        // response code here so the consumer still sees on_head exactly once.
        if (!ex.head_seen) {
            curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.head.status);
            ex.head_seen = true;
            auto r = consumer.on_head(ex.head);
            if (!r) return tl::unexpected(failure(Failure::Kind::Consumer, r.error()));
        }
        return ex.head;
    }

    diag::debug("http: GET {} failed: {} ({})", url, curl_easy_strerror(rc), error_detail);
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_OUT_OF_MEMORY || rc == CURLE_FAILED_INIT)
        return tl::unexpected(failure(Failure::Kind::Builder, "builder error"));
    // A redirect whose target was refused, for example to plain http, is reported as a redirect
    // error rather than a request error.
    if (rc == CURLE_TOO_MANY_REDIRECTS ||
        (rc == CURLE_UNSUPPORTED_PROTOCOL && ex.last_block_was_redirect))
        return tl::unexpected(failure(Failure::Kind::Redirect,
                                      fmt::format("error following redirect for url ({})", url)));
    // A failure before any head arrived counts as a request error; one after it counts as a body
    // error.
    if (!ex.head_seen)
        return tl::unexpected(failure(Failure::Kind::Request,
                                      fmt::format("error sending request for url ({})", url)));
    return tl::unexpected(failure(Failure::Kind::Body, "request or response body error"));
}

asio::awaitable<tl::expected<Head, Failure>> Client::async_get(std::string url, Headers headers,
                                                               BodyConsumer& consumer,
                                                               std::uint64_t max_body) {
    using Result = tl::expected<Head, Failure>;
    // A transfer blocks for as long as the server takes; it gets a thread of its own so the
    // runtime's threads stay free for Bluetooth and the other commands.
    auto start = [this, url = std::move(url), headers = std::move(headers), &consumer,
                  max_body](auto handler) mutable {
        // The work guard keeps the caller's executor from running out of work while the thread
        // runs; the result is then posted back so the coroutine resumes on that executor, not on
        // the transfer thread.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        // The thread is detached, so this client and the consumer must stay alive until the result
        // has been delivered; awaiting the returned coroutine keeps the caller's frame, and with
        // it a local consumer, alive that long.
        std::thread([this, url = std::move(url), headers = std::move(headers), &consumer, max_body,
                     handler = std::move(handler), work = std::move(work)]() mutable {
            Result result = get(url, headers, consumer, max_body);
            auto executor = work.get_executor();
            asio::post(executor,
                       [handler = std::move(handler), result = std::move(result)]() mutable {
                           std::move(handler)(std::move(result));
                       });
        }).detach();
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        std::move(start), asio::use_awaitable);
}

namespace {

// Collects the body into text, but only for a status that is_success accepts; for any other status
// the body is declined and text stays empty.
class TextCollector : public BodyConsumer {
  public:
    explicit TextCollector(std::uint64_t max_body) : max_body_(max_body) {}
    tl::expected<bool, std::string> on_head(const Head& head) override {
        if (!is_success(head.status)) return false;
        // The announced length is the server's word; the cap bounds what we set aside.
        if (head.content_length)
            text.reserve(static_cast<std::size_t>(std::min(*head.content_length, max_body_)));
        return true;
    }
    tl::expected<void, std::string> on_body(std::string_view piece) override {
        text.append(piece);
        return {};
    }
    std::string text;

  private:
    std::uint64_t max_body_;
};

}  // namespace

asio::awaitable<tl::expected<TextResponse, Failure>> fetch_text(Client& client, std::string url,
                                                                Headers headers,
                                                                std::uint64_t max_body) {
    TextCollector collector(max_body);
    // The same cap is passed to the client, which stops the transfer before the collected text can
    // grow past it.
    auto head = co_await client.async_get(std::move(url), std::move(headers), collector, max_body);
    if (!head) co_return tl::unexpected(std::move(head.error()));
    co_return TextResponse{*head, std::move(collector.text)};
}

// Formats a status with its reason phrase: 404 gives "404 Not Found", and an unlisted 299 gives
// "299 <unknown status code>".
std::string status_text(long status) {
    static constexpr std::pair<long, const char*> kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : kPhrases)
        if (code == status) return fmt::format("{} {}", status, phrase);
    return fmt::format("{} <unknown status code>", status);
}

std::optional<std::string> url_path(std::string_view url) {
    global_init();
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::nullopt;
    const std::string text(url);
    // CURLU_NON_SUPPORT_SCHEME lets URLs with schemes libcurl does not support be parsed as well.
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    char* path = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK || path == nullptr)
        return std::nullopt;
    std::string out(path);
    // Memory handed out by curl_url_get must be freed with curl_free, so the path is copied first.
    curl_free(path);
    return out;
}

}  // namespace corvalt::platform::http
