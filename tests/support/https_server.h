// The loopback HTTPS server of tests/fakes/https_server.py, run for one test fixture: a
// fresh test CA, a folder whose files it serves, and the log of the requests it received.
// The server ends with the object (and with the test process, through its standard input).
// Users define CORVALT_HTTPS_SERVER as the script's path.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"

extern char** environ;

namespace corvalt::testing {

// Runs a program with an argument vector (no shell) and answers its exit status.
inline int run_program(const std::vector<std::string>& args, bool quiet = true) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::filesystem::path make_temp_dir(const char* prefix) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

class HttpsServer {
  public:
    // extra: more options of the script, e.g. {"--cert-host", "wrong.example"}.
    explicit HttpsServer(std::vector<std::string> extra = {}) {
        dir_ = make_temp_dir("corvalt-https-");
        root_ = dir_ / "root";
        std::filesystem::create_directories(root_);
        std::vector<std::string> args{
            "/usr/bin/python3", CORVALT_HTTPS_SERVER, "--dir", (dir_ / "tls").string(),
            "--root",           root_.string(),       "--log", log_path().string(),
            "--watch-stdin"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start the HTTPS test server");
        }
        std::string line = read_line(out[0], std::chrono::seconds(30));
        ::close(out[0]);
        Json ready = Json::parse(line, nullptr, false);
        if (!ready.is_object())
            throw std::runtime_error("HTTPS test server did not start: " + line);
        port_ = ready["port"].get<int>();
        proxy_port_ = ready.value("proxy_port", 0);
        ca_ = ready["ca"].get<std::string>();
    }

    ~HttpsServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (stdin_ >= 0) ::close(stdin_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return port_; }
    // The CONNECT proxy's port when started with "--connect-proxy", else 0.
    int proxy_port() const { return proxy_port_; }
    // "https://localhost:<port>" followed by path (which starts with "/").
    std::string url(const std::string& path = "") const {
        return "https://localhost:" + std::to_string(port_) + path;
    }
    std::string host() const { return "localhost:" + std::to_string(port_); }
    const std::filesystem::path& ca() const { return ca_; }
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Writes a file that the server serves at "/" + relative.
    std::filesystem::path put(const std::string& relative, const std::string& bytes) const {
        auto path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // The requests received so far: {"path": ..., "headers": {...}} each.
    std::vector<Json> requests() const {
        std::vector<Json> out;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }

    // A signing key pair made by the script (openssl); answers the public key PEM.
    std::string make_signing_key() const {
        run_program({"/usr/bin/python3", CORVALT_HTTPS_SERVER, "keygen", dir_.string()});
        std::ifstream in(dir_ / "signing.pub.pem");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Writes <file>.sig beside a served file, signed with the key of make_signing_key().
    void sign(const std::filesystem::path& file) const {
        run_program({"/usr/bin/python3", CORVALT_HTTPS_SERVER, "sign",
                     (dir_ / "signing.key").string(), file.string()});
    }

  private:
    std::filesystem::path log_path() const { return dir_ / "requests.log"; }

    static std::string read_line(int fd, std::chrono::seconds limit) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (line.empty() || line.back() != '\n') {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char c;
            if (::read(fd, &c, 1) != 1) break;
            line.push_back(c);
        }
        return line;
    }

    std::filesystem::path dir_;
    std::filesystem::path root_;
    std::filesystem::path ca_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
    int proxy_port_ = 0;
};

}  // namespace corvalt::testing
