// Create-or-replace writes of exported files. The bytes go to a temporary file in the
// target's folder, are flushed to disk and then renamed over the target: a full disk or a
// vanished folder leaves an existing file untouched instead of truncated. Where a rename
// cannot replace the target (a pipe or device, a folder we may not change), the target is
// written in place.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "db/storage.h"

namespace corvalt::db {
namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::atomic<unsigned> g_counter{0};

// Truncates and writes the target itself. Used where a rename cannot stand in for a write:
// a pipe or device (renaming over it would replace the node), and a file we may write in a
// folder that does not let us create or rename entries. Opened without blocking so a pipe
// nobody reads fails at once instead of holding the window.
Status write_in_place(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return fail(os_error(errno));
    if (int flags = ::fcntl(fd, F_GETFL); flags >= 0)
        (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(os_error(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return fail(os_error(errno));
    return {};
}

bool refused_by_folder(int err) { return err == EACCES || err == EPERM; }

}  // namespace

Status write_file_replacing(const std::filesystem::path& chosen, std::string_view bytes) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Writing through a link keeps the link, as an in-place write would.
    fs::path path = fs::is_symlink(chosen, ec) ? fs::weakly_canonical(chosen, ec) : chosen;
    if (ec) path = chosen;
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

    struct stat existing {};
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) return fail(os_error(EISDIR));
    if (exists && !S_ISREG(existing.st_mode)) return write_in_place(path, bytes);

    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // A short name of its own: the target's name may already be as long as allowed.
        temp = dir / fmt::format(".corvalt-save.tmp-{}-{}", ::getpid(), g_counter.fetch_add(1));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            const int err = errno;
            if (exists && refused_by_folder(err)) return write_in_place(path, bytes);
            return fail(os_error(err));
        }
    }
    if (fd < 0) return fail(os_error(EEXIST));

    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(os_error(err));
    };
    if (exists) (void)::fchmod(fd, existing.st_mode & 07777);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(os_error(err));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        // A sticky folder lets us add entries but not replace another owner's file.
        if (exists && refused_by_folder(err)) return write_in_place(path, bytes);
        return fail(os_error(err));
    }
    return {};
}

}  // namespace corvalt::db
