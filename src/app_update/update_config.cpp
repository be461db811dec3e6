/*
 * Turns the update service's answer into a RemoteUpdateConfig and back into JSON, and performs the
 * fetch itself. fetch_remote_update_config builds an HTTP client from the settings, requests the
 * configuration path with a size cap, then passes the body through read_update_config,
 * resolve_platform_download_url and validate_update_config in that order, stopping at the first
 * error. read_update_config drives nlohmann's SAX parser with RecordReader, which tracks the
 * nesting depth and the current top-level key so it can type-check the known members of the top
 * object and skip everything else without building a document tree.
 */
#include "app_update/update_config.h"

#include <fmt/format.h>

#include <array>
#include <bitset>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "core/diag.h"
#include "core/text.h"

namespace corvalt::app_update {

namespace http = platform::http;

// Only the address, the key and the size limit come from the build; timeout and ca_file keep their
// member defaults of 600 seconds and the system CA bundle.
UpdateSettings UpdateSettings::built_in(
    tl::expected<std::filesystem::path, std::string> cache_dir) {
    UpdateSettings s;
    s.service_url = build::kUpdateServiceUrl;
    s.installer_public_key = build::kInstallerPublicKey;
    s.installer_max_bytes = build::kInstallerMaxBytes;
    s.cache_dir = std::move(cache_dir);
    return s;
}

namespace {

// Each enumerator indexes kKeys and the seen_ bitset, and kFields, placed last, is their count, so
// a new field needs an enumerator before kFields and a key at the same position.
enum Field {
    Version,
    Updated,
    Notes,
    NotesZh,
    NotesEn,
    DownloadUrl,
    Windows,
    Macos,
    Force,
    kFields
};

constexpr std::array<const char*, kFields> kKeys = {"version",
                                                    "updated",
                                                    "notes",
                                                    "notesZh",
                                                    "notesEn",
                                                    "downloadUrl",
                                                    "downloadUrlWindows",
                                                    "downloadUrlMacos",
                                                    "forceUpdate"};

// Skipped values may nest; past this depth the body is refused rather than walked.
constexpr int kMaxDepth = 128;

// Builds the record from the parser's events. Only the members of the top object are
// looked at; everything below them is skipped whatever its shape.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
  public:
    // Filled in as values arrive; meaningful only once complete() has returned true.
    RemoteUpdateConfig record;
    // The reason the body was refused, empty while all is well; parse_error keeps an earlier
    // message instead of replacing it.
    std::string error;

    // Runs after parsing: only version and downloadUrl are required, absent optional texts stay
    // unset and forceUpdate stays false, and an error already recorded is kept.
    bool complete() {
        if (error.empty() && !seen_[Version]) error = "missing field `version`";
        if (error.empty() && !seen_[DownloadUrl]) error = "missing field `downloadUrl`";
        return error.empty();
    }

    bool null() override {
        return scalar("null", [&](Field f) { return set_none(f); });
    }
    bool boolean(bool v) override {
        return scalar("a boolean", [&](Field f) {
            // A boolean is accepted only for forceUpdate; on any other known key it is a type
            // error.
            if (f != Force) return false;
            record.force_update = v;
            return true;
        });
    }
    // No member of the record takes a number, so a number on a known key is refused, while under
    // an unknown key or deeper down it passes through scalar untouched.
    bool number_integer(number_integer_t) override { return scalar("a number", no_field); }
    bool number_unsigned(number_unsigned_t) override { return scalar("a number", no_field); }
    bool number_float(number_float_t, const string_t&) override {
        return scalar("a number", no_field);
    }
    bool binary(binary_t&) override { return scalar("binary", no_field); }
    bool string(string_t& v) override {
        return scalar("a string", [&](Field f) { return set_text(f, v); });
    }
    bool start_object(std::size_t) override { return open("an object"); }
    bool start_array(std::size_t) override { return open("an array"); }
    // Closing brackets need no checks, since the parser has already matched each one with an
    // open() that raised depth_.
    bool end_object() override {
        --depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& k) override {
        // Keys of nested objects belong to skipped values and are ignored.
        if (depth_ != 1) return true;
        // An unknown key leaves pending_ empty, so its value is skipped whatever its type;
        // duplicates are caught only among the nine known keys.
        pending_.reset();
        for (int f = 0; f < kFields; ++f) {
            if (k != kKeys[f]) continue;
            if (seen_[f]) return fail(fmt::format("duplicate field `{}`", k));
            seen_[f] = true;
            pending_ = static_cast<Field>(f);
        }
        return true;
    }
    // Returning false stops the parser; the library's own message becomes the reason unless a
    // reader check already set one.
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        if (error.empty()) error = e.what();
        return false;
    }

  private:
    static bool no_field(Field) { return false; }

    bool fail(std::string message) {
        error = std::move(message);
        return false;
    }

    // A value that is no container: the top value must be an object, and a known member
    // takes only its own types.
    template <class Assign>
    bool scalar(const char* kind, Assign assign) {
        // depth_ 0 means no container is open, so this scalar is the whole body: a bare 42 gives
        // "invalid type: a number, expected an object".
        if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected an object", kind));
        // pending_ is cleared before the assignment so that one key takes exactly one value.
        if (depth_ == 1 && pending_) {
            Field f = *pending_;
            pending_.reset();
            if (!assign(f)) return fail(fmt::format("invalid type: {} for `{}`", kind, kKeys[f]));
        }
        return true;
    }

    bool open(const char* kind) {
        // Only an object may open the body, so a top-level array is refused here.
        if (depth_ == 0 && std::string_view(kind) != "an object")
            return fail(fmt::format("invalid type: {}, expected an object", kind));
        // No known member takes a container, so {"version": {}} fails with "invalid type: an
        // object for `version`".
        if (depth_ == 1 && pending_)
            return fail(fmt::format("invalid type: {} for `{}`", kind, kKeys[*pending_]));
        // The top object counts as depth 1, so up to 127 containers may nest inside it and the
        // next level fails before the parser goes deeper.
        if (++depth_ > kMaxDepth) return fail("nesting too deep");
        return true;
    }

    // An explicit null on an optional text leaves it unset, the same as an absent key.
    bool set_none(Field f) {
        switch (f) {
            case Updated:
                record.updated.reset();
                return true;
            case Notes:
                record.notes.reset();
                return true;
            case NotesZh:
                record.notes_zh.reset();
                return true;
            case NotesEn:
                record.notes_en.reset();
                return true;
            case Windows:
                record.download_url_windows.reset();
                return true;
            case Macos:
                record.download_url_macos.reset();
                return true;
            default:
                return false;  // version, downloadUrl and forceUpdate have no "none"
        }
    }

    // Every text member accepts a string; forceUpdate is the only known key that does not.
    bool set_text(Field f, std::string& v) {
        switch (f) {
            case Version:
                record.version = std::move(v);
                return true;
            case DownloadUrl:
                record.download_url = std::move(v);
                return true;
            case Updated:
                record.updated = std::move(v);
                return true;
            case Notes:
                record.notes = std::move(v);
                return true;
            case NotesZh:
                record.notes_zh = std::move(v);
                return true;
            case NotesEn:
                record.notes_en = std::move(v);
                return true;
            case Windows:
                record.download_url_windows = std::move(v);
                return true;
            case Macos:
                record.download_url_macos = std::move(v);
                return true;
            default:
                return false;
        }
    }

    // Number of containers currently open: 0 before the body, 1 inside the top object.
    int depth_ = 0;
    // The known top-level key whose value is expected next, if any.
    std::optional<Field> pending_;
    // Which known keys have appeared, used both for the duplicate check and by complete().
    std::bitset<kFields> seen_;
};

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

bool starts_with_https(std::string_view s) { return s.substr(0, 8) == "https://"; }

}  // namespace

tl::expected<RemoteUpdateConfig, std::string> read_update_config(std::string_view body) {
    // The JSON parser would pass over a byte-order mark; only JSON white space may stand
    // before the object.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") return tl::unexpected(std::string("byte-order mark"));
    RecordReader reader;
    // The final true makes the parser require that the whole body is consumed, so text after the
    // closing brace is an error.
    const bool parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &reader,
                                                  nlohmann::json::input_format_t::json, true);
    if (!parsed || !reader.complete()) {
        // A false result with no reason recorded falls back to "malformed JSON".
        return tl::unexpected(reader.error.empty() ? std::string("malformed JSON") : reader.error);
    }
    return std::move(reader.record);
}

Json to_json(const RemoteUpdateConfig& c) {
    Json j = Json::object();
    j["version"] = c.version;
    j["updated"] = optional_text(c.updated);
    j["notes"] = optional_text(c.notes);
    j["notesZh"] = optional_text(c.notes_zh);
    j["notesEn"] = optional_text(c.notes_en);
    j["downloadUrl"] = c.download_url;
    j["downloadUrlWindows"] = optional_text(c.download_url_windows);
    j["downloadUrlMacos"] = optional_text(c.download_url_macos);
    j["forceUpdate"] = c.force_update;
    return j;
}

tl::expected<void, std::string> resolve_platform_download_url(RemoteUpdateConfig& c) {
    // The service names no Linux installer of its own: the generic address is this
    // platform's. The macOS and Windows addresses are carried through unlooked-at.
    std::string_view chosen = trim_unicode_space(c.download_url);
    // A value made only of spaces passed read_update_config but is refused here.
    if (chosen.empty()) return tl::unexpected(std::string("missing platform downloadUrl"));
    if (!starts_with_https(chosen))
        return tl::unexpected(std::string("downloadUrl must use HTTPS"));
    // trim_unicode_space returns a view into c.download_url, so it is copied into a new string
    // before being assigned back.
    c.download_url = std::string(chosen);
    return {};
}

tl::expected<void, std::string> validate_update_config(const RemoteUpdateConfig& c) {
    // Runs after resolve_platform_download_url, so the address checks repeat on the already
    // trimmed value; the version is checked only here.
    if (trim_unicode_space(c.version).empty())
        return tl::unexpected(std::string("missing version"));
    std::string_view url = trim_unicode_space(c.download_url);
    if (url.empty()) return tl::unexpected(std::string("missing downloadUrl"));
    if (!starts_with_https(url)) return tl::unexpected(std::string("downloadUrl must use HTTPS"));
    return {};
}

tl::expected<http::Client, std::string> http_client(const UpdateSettings& settings) {
    http::ClientSettings s;
    s.timeout = settings.timeout;
    s.max_redirects = 10;
    s.ca_file = settings.ca_file;
    return http::Client::build(std::move(s));
}

std::string update_config_url(const UpdateSettings& settings) {
    // Trailing slashes are dropped so the path is joined with exactly one, e.g. "svc//" gives
    // "svc/v1/update/config".
    std::string_view base = settings.service_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return fmt::format("{}/v1/update/config", base);
}

// Settings are taken by value so the coroutine owns its copy across suspensions.
asio::awaitable<tl::expected<RemoteUpdateConfig, std::string>> fetch_remote_update_config(
    UpdateSettings settings) {
    auto client = http_client(settings);
    if (!client) co_return tl::unexpected(client.error());

    // Asks caches along the way to revalidate, so a stale configuration is not served.
    http::Headers headers{{"Cache-Control", "no-cache"}};
    auto response = co_await http::fetch_text(*client, update_config_url(settings),
                                              std::move(headers), kConfigMaxBytes);
    if (!response) {
        // A failure while reading the body is reported as a JSON problem, like a refused body
        // below; any other failure is a request failure.
        if (response.error().kind == http::Failure::Kind::Body)
            co_return tl::unexpected("invalid JSON: " + response.error().text);
        co_return tl::unexpected("request failed: " + response.error().text);
    }
    // A status outside the success range is refused before the body is looked at.
    if (!http::is_success(response->head.status))
        co_return tl::unexpected("HTTP " + http::status_text(response->head.status));

    auto config = read_update_config(response->body);
    if (!config) {
        // The precise reason goes only to the debug log; the caller always gets the same fixed
        // message.
        diag::debug("fetch_remote_update_config: refused body: {}", config.error());
        co_return tl::unexpected(std::string("invalid JSON: error decoding response body"));
    }
    // The address is resolved before validation, so validation sees the trimmed value.
    if (auto r = resolve_platform_download_url(*config); !r) co_return tl::unexpected(r.error());
    if (auto r = validate_update_config(*config); !r) co_return tl::unexpected(r.error());
    diag::info("fetch_remote_update_config: version={} force={}", config->version,
               config->force_update);
    co_return std::move(*config);
}

}  // namespace corvalt::app_update
