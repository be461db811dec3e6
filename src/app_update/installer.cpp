/*
 * Downloads an update installer and lets it be launched only once verified.
 * download_update_installer checks the address, reserves the target path in the shared
 * InstallerStore through a DownloadSlot, and streams the body into an InstallerFile, which writes
 * a temporary file in the cache folder, hashes each piece and emits progress events. After the
 * transfer it closes the file, fetches the detached signature and checks it against the digest,
 * renames the file into place and records its device, inode, size and modification time.
 * launch_update_installer compares a fresh stat of the path with that record before handing it to
 * the launcher.
 */
#include "app_update/installer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

#include "app_update/signature.h"
#include "app_update/update_config.h"
#include "core/diag.h"
#include "core/text.h"
#include "platform/http.h"

namespace corvalt::app_update {

namespace fs = std::filesystem;
namespace http = platform::http;

namespace {

// A signature is a few dozen bytes of Base64; anything much larger is not one.
constexpr std::uint64_t kSignatureMaxBytes = 64u * 1024u;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The value of one hexadecimal digit in either case; -1 for any other character, which
// percent_decode takes to mean the '%' is not an escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An escape needs two characters after the '%': "a%2Fb" gives "a/b", while "%zz" or a trailing
// "%2" is copied as it stands.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// The modification time becomes one number, seconds times 1'000'000'000 plus the nanosecond part.
// With device, inode and size, it lets a later stat tell whether the path still holds the same
// file.
InstallerStore::Identity identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The body of one installer download: written to a private temporary file in the cache
// folder and hashed on the way. Runs on the transfer's thread. The file is removed when
// the object goes, unless it was kept.
class InstallerFile : public http::BodyConsumer {
  public:
    InstallerFile(fs::path dir, EventSink& events) : dir_(std::move(dir)), events_(events) {}
    ~InstallerFile() { discard(); }
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;

    // A non-success status answers false and creates no file; content_length may be absent, and
    // progress then carries no total.
    tl::expected<bool, std::string> on_head(const http::Head& head) override {
        if (!http::is_success(head.status)) return false;
        total_ = head.content_length;
        emit_download_progress(events_, 0, total_);
        if (int err = create(); err != 0)
            return tl::unexpected("create file failed: " + os_error(err));
        return true;
    }

    // Each piece is written whole before it is hashed or counted, so the digest and received_
    // cover only bytes already on disk. EINTR is retried, a short write goes on with the rest, and
    // a zero-byte write is a failure so the loop cannot spin.
    tl::expected<void, std::string> on_body(std::string_view piece) override {
        const char* p = piece.data();
        std::size_t left = piece.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return tl::unexpected("write file failed: " + os_error(errno));
            if (n == 0)
                return tl::unexpected(
                    std::string("write file failed: failed to write whole buffer"));
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        hash_.update(piece);
        received_ += piece.size();
        emit_download_progress(events_, received_, total_);
        return {};
    }

    // Ends the writing; the identity of the written file, or why it could not be closed.
    tl::expected<InstallerStore::Identity, std::string> close() {
        // The identity comes from fstat on the open descriptor before closing, so it describes
        // exactly the file that was written.
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return tl::unexpected("flush file failed: " + os_error(errno));
        const int fd = std::exchange(fd_, -1);
        // An interrupted close is not reported as a failure; fd_ is already -1, so discard will
        // not close it a second time.
        if (::close(fd) != 0 && errno != EINTR)
            return tl::unexpected("flush file failed: " + os_error(errno));
        // The digest is only final after a successful close; download_update_installer reads it
        // through digest() for the signature check.
        digest_ = hash_.finish();
        return identity_of(st);
    }

    // Moves the file to its final name; from then on it is no longer removed.
    tl::expected<void, std::string> keep_as(const fs::path& target) {
        // rename replaces any file already at the target name.
        if (::rename(temp_.c_str(), target.c_str()) != 0)
            return tl::unexpected("save file failed: " + os_error(errno));
        // Clearing temp_ is what stops the destructor's discard from unlinking the kept file.
        temp_.clear();
        return {};
    }

    // Calling it again does nothing, because both fd_ and temp_ are reset.
    void discard() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
        if (!temp_.empty()) ::unlink(temp_.c_str());
        temp_.clear();
    }

    std::uint64_t received() const { return received_; }
    const Sha256Digest& digest() const { return digest_; }

  private:
    // A fresh name that no other download (of this or another process) holds; the file
    // gets 0666 before the process's mask, like any file the user saves.
    int create() {
        std::random_device random;
        // Up to 64 random names are tried. O_EXCL makes open fail with EEXIST when a name exists,
        // and only that error leads to another try; any other errno is answered at once, and 64
        // collisions answer EEXIST.
        for (int attempt = 0; attempt < 64; ++attempt) {
            fs::path candidate =
                dir_ / fmt::format(".corvalt-download-{:08x}{:08x}.part", random(), random());
            int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_ = fd;
                temp_ = std::move(candidate);
                return 0;
            }
            if (errno != EEXIST) return errno;
        }
        return EEXIST;
    }

    fs::path dir_;
    EventSink& events_;
    fs::path temp_;
    int fd_ = -1;
    std::optional<std::uint64_t> total_;
    std::uint64_t received_ = 0;
    Sha256 hash_;
    Sha256Digest digest_{};
};

// Reserves the target path for one download. The destructor releases the path only when the store
// granted it, so a refused second download does not free the first one's reservation.
class DownloadSlot {
  public:
    DownloadSlot(InstallerStore& store, std::string path)
        : store_(store), path_(std::move(path)), held_(store_.begin_download(path_)) {}
    ~DownloadSlot() {
        if (held_) store_.end_download(path_);
    }
    DownloadSlot(const DownloadSlot&) = delete;
    DownloadSlot& operator=(const DownloadSlot&) = delete;
    bool held() const { return held_; }

  private:
    InstallerStore& store_;
    std::string path_;
    bool held_;
};

// The signature is fetched with the same client and capped at kSignatureMaxBytes. A transport
// failure and a non-success status give different errors; only a successful body is checked
// against the digest of the downloaded bytes.
asio::awaitable<tl::expected<void, std::string>> check_signature(http::Client& client,
                                                                 std::string url,
                                                                 std::string public_key,
                                                                 Sha256Digest digest) {
    auto response = co_await http::fetch_text(client, signature_url(url), {}, kSignatureMaxBytes);
    if (!response) co_return tl::unexpected("signature download failed: " + response.error().text);
    if (!http::is_success(response->head.status))
        co_return tl::unexpected("signature download failed: HTTP " +
                                 http::status_text(response->head.status));
    co_return verify_installer_signature(public_key, digest, response->body);
}

bool starts_with_https(std::string_view s) { return s.substr(0, 8) == "https://"; }

}  // namespace

std::string installer_file_name_from_url(std::string_view url) {
    // For ".../Corvalt%201.2.deb" the escaped last segment is kept as written. "a%2F..%2Fb.deb"
    // decodes to text containing '/', so it gets the fallback; a segment without a dot gets it
    // too.
    auto path = http::url_path(trim_unicode_space(url));
    if (!path || path->empty() || path->front() != '/') return kFallbackInstallerName;
    // rfind always finds a '/', since the path was checked to start with one.
    std::string last = path->substr(path->rfind('/') + 1);
    if (last.empty() || last.find('.') == std::string::npos) return kFallbackInstallerName;
    // The name stays as written, but what it decodes to must still be one plain name.
    const std::string decoded = percent_decode(last);
    if (decoded == "." || decoded == ".." || decoded.find('/') != std::string::npos ||
        decoded.find('\0') != std::string::npos)
        return kFallbackInstallerName;
    return last;
}

std::string signature_url(std::string_view url) {
    const auto cut = url.find_first_of("?#");
    std::string out(url.substr(0, cut));
    out += ".sig";
    if (cut != std::string_view::npos && url[cut] == '?')
        out += url.substr(cut, url.find('#', cut) - cut);
    return out;
}

std::optional<std::uint8_t> progress_percent(std::uint64_t received,
                                             std::optional<std::uint64_t> total) {
    if (!total || *total == 0) return std::nullopt;
    // Receiving 1 byte of 3 gives 33.3, which truncates to 33. The clamp holds a body longer than
    // the announced total at 100.
    double pct = static_cast<double>(received) / static_cast<double>(*total) * 100.0;
    pct = std::clamp(pct, 0.0, 100.0);
    return static_cast<std::uint8_t>(std::trunc(pct));
}

Json download_progress_payload(std::uint64_t received, std::optional<std::uint64_t> total) {
    Json j = Json::object();
    j["received"] = received;
    j["total"] = total ? Json(*total) : Json(nullptr);
    auto pct = progress_percent(received, total);
    j["percent"] = pct ? Json(*pct) : Json(nullptr);
    return j;
}

void emit_download_progress(EventSink& events, std::uint64_t received,
                            std::optional<std::uint64_t> total) {
    (void)events.emit("update-download-progress", download_progress_payload(received, total));
}

bool InstallerStore::begin_download(const std::string& path) {
    std::lock_guard lock(mutex_);
    // The second member of insert's result is false when the path is already present, that is,
    // while a download to it runs.
    return downloading_.insert(path).second;
}

void InstallerStore::end_download(const std::string& path) {
    std::lock_guard lock(mutex_);
    downloading_.erase(path);
}

void InstallerStore::mark_verified(const std::string& path, const Identity& identity) {
    std::lock_guard lock(mutex_);
    // A later verification of the same path replaces the earlier identity.
    verified_[path] = identity;
}

bool InstallerStore::is_verified(const std::string& path, const Identity& identity) const {
    std::lock_guard lock(mutex_);
    auto it = verified_.find(path);
    // All four fields must match, so a file resized, rewritten or replaced at that path since
    // verification no longer counts.
    return it != verified_.end() && it->second == identity;
}

asio::awaitable<tl::expected<std::string, std::string>> download_update_installer(
    std::shared_ptr<const InstallerServices> services, std::string url_arg) {
    const UpdateSettings& settings = services->settings;
    const std::string url(trim_unicode_space(url_arg));
    if (url.empty()) co_return tl::unexpected(std::string("download URL is empty"));
    if (!starts_with_https(url))
        co_return tl::unexpected(std::string("download URL must use HTTPS"));

    // cache_dir holds either the folder or the reason it could not be resolved; that reason is
    // answered unchanged.
    if (!settings.cache_dir) co_return tl::unexpected(settings.cache_dir.error());
    const fs::path& dir = *settings.cache_dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) co_return tl::unexpected(os_error(ec.value()));

    // The target name comes only from the address, so two addresses ending in the same name share
    // a target; the slot refuses the second while the first runs.
    const fs::path target = dir / installer_file_name_from_url(url);
    const std::string answer = utf8_lossy(target.string());
    DownloadSlot slot(*services->store, target.string());
    if (!slot.held()) co_return tl::unexpected("installer download already in progress: " + answer);

    auto client = http_client(settings);
    if (!client) co_return tl::unexpected(client.error());

    // Declared after the slot, so on every return the file is discarded before the path is
    // released.
    InstallerFile file(dir, *services->events);
    auto head = co_await client->async_get(url, {}, file, settings.installer_max_bytes);
    if (!head) {
        const http::Failure& f = head.error();
        if (f.kind == http::Failure::Kind::Consumer) co_return tl::unexpected(f.text);
        if (f.kind == http::Failure::Kind::Body)
            co_return tl::unexpected("download stream failed: " + f.text);
        co_return tl::unexpected("download request failed: " + f.text);
    }
    // For a non-success status, on_head created no file, so there is nothing to remove.
    if (!http::is_success(head->status))
        co_return tl::unexpected("download HTTP " + http::status_text(head->status));

    // Closing before the signature check fixes the identity and digest of exactly the bytes that
    // will later be renamed.
    auto identity = file.close();
    if (!identity) co_return tl::unexpected(identity.error());
    const std::uint64_t received = file.received();
    // A zero-length body is refused even with a success status; file's destructor removes the
    // temporary file.
    if (received == 0) co_return tl::unexpected(std::string("downloaded file is empty"));
    // This last event reports 100 percent even when the server announced no length.
    emit_download_progress(*services->events, received, received);

    auto verified =
        co_await check_signature(*client, url, settings.installer_public_key, file.digest());
    if (!verified)
        co_return tl::unexpected("installer signature check failed: " + verified.error());
    // The temporary file and the target are in the same folder, so rename keeps the inode and
    // modification time, and the identity from close still matches.
    if (auto kept = file.keep_as(target); !kept) co_return tl::unexpected(kept.error());
    services->store->mark_verified(target.string(), *identity);

    diag::info("download_update_installer: saved {} bytes to {:?}", received, target.string());
    // The answer is the lossy UTF-8 text of the path, while the store is keyed by the raw path
    // string.
    co_return answer;
}

tl::expected<void, std::string> launch_update_installer(const InstallerServices& services,
                                                        std::string_view path_arg) {
    const std::string path(trim_unicode_space(path_arg));
    if (path.empty()) return tl::unexpected(std::string("installer path is empty"));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return tl::unexpected("installer not found: " + path);
    // The path must equal the stored key exactly, so a differently spelled path to the same file
    // (such as one with "./") is refused.
    if (!services.store->is_verified(path, identity_of(st)))
        return tl::unexpected("installer not verified: " + path);
    auto started = services.launcher->open_detached(path);
    if (!started) return tl::unexpected("launch installer failed: " + started.error());
    return {};
}

}  // namespace corvalt::app_update
