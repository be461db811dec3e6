/*
 * Runs the private bus fixture and the client that drives the fake BlueZ. The constructor fills
 * the template configuration with a fresh temporary folder, starts dbus-daemon, takes the address
 * it prints as its first stdout line and points DBUS_SYSTEM_BUS_ADDRESS at it. start_fake_bluez
 * spawns the fake on that bus and waits for its READY line. Both children are started through
 * spawn_with_stdout and read_line, and ended through end_process. FakeBluezControl makes each call
 * synchronously through a fresh proxy on one connection to the bus address, and that connection is
 * dropped before the fake is ended.
 */
#include "support/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvalt::testing {

namespace {

// Spawns argv with stdout into a pipe; returns the pid and the read end.
pid_t spawn_with_stdout(const std::vector<std::string>& argv, int& out_fd) {
    // O_CLOEXEC keeps both pipe ends out of this and any later child; only the dup'd fd 1 survives
    // the exec, so the read end sees EOF once that child closes its stdout.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a full path.
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    out_fd = fds[0];
    return pid;
}

// Reads one line from fd, waiting at most `limit` (a start-up guard, not a measurement).
std::optional<std::string> read_line(int fd, std::chrono::seconds limit) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The 100 ms poll slices re-check the deadline, so the wait overshoots `limit` by at most
    // about one slice; a poll timeout or error just loops again.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        // EOF or a read error ends the wait at once, and any partial line is discarded.
        if (n <= 0) return std::nullopt;
        // The newline is not part of the answer; text after it stays unread in the pipe.
        if (c == '\n') return line;
        line.push_back(c);
    }
    return std::nullopt;
}

// SIGTERM, then up to 50 checks 20 ms apart (about one second), then SIGKILL and a blocking wait,
// so the child is reaped and pid becomes -1 whenever pid was above 0; a second call is then a
// no-op.
void end_process(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        // With WNOHANG, waitpid answers 0 while the child still runs.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace

PrivateBus::PrivateBus() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/corvalt-bus-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::string config;
    {
        std::ifstream in(CORVALT_BUS_CONFIG);
        config.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A missing or unreadable file reads as an empty string, which also lacks the placeholder, so
    // this one check covers both cases.
    if (config.find("@DIR@") == std::string::npos)
        throw std::runtime_error("cannot read the bus configuration " CORVALT_BUS_CONFIG);
    // Only the first "@DIR@" is replaced; 5 is the placeholder's length.
    config.replace(config.find("@DIR@"), 5, dir_);
    const std::string config_path = dir_ + "/bus.conf";
    std::ofstream(config_path) << config;
    int out = -1;
    // --print-address=1 writes the address to fd 1, which is the pipe; --nofork keeps bus_pid_ the
    // daemon's own pid so end_process reaches it.
    bus_pid_ = spawn_with_stdout({"/usr/bin/dbus-daemon", "--config-file=" + config_path,
                                  "--nofork", "--print-address=1"},
                                 out);
    auto line = read_line(out, std::chrono::seconds(20));
    ::close(out);
    // The destructor does not run for a throwing constructor, so the daemon is ended here before
    // throwing.
    if (!line || line->empty()) {
        end_process(bus_pid_);
        throw std::runtime_error("dbus-daemon did not start");
    }
    address_ = *line;
    // had_env_ tells an unset variable from one set to an empty string, so the destructor can
    // restore exactly what was there.
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        had_env_ = true;
        old_env_ = old;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

// Teardown order: control connection, fake, daemon, environment, then the folder with the
// configuration and call log.
PrivateBus::~PrivateBus() {
    control_.reset();
    stop_fake_bluez();
    end_process(bus_pid_);
    if (had_env_) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_env_.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void PrivateBus::start_fake_bluez(const std::vector<std::string>& options) {
    // A running fake is ended first, so its pid is not overwritten and only one fake is on the
    // bus.
    stop_fake_bluez();
    std::vector<std::string> argv{"/usr/bin/python3", CORVALT_FAKE_BLUEZ, "--log", call_log_path()};
    argv.insert(argv.end(), options.begin(), options.end());
    int out = -1;
    fake_pid_ = spawn_with_stdout(argv, out);
    auto line = read_line(out, std::chrono::seconds(30));
    ::close(out);
    // READY must be the whole first line; any other line, EOF, or 30 s without a line ends the
    // fake and throws.
    if (!line || *line != "READY") {
        end_process(fake_pid_);
        throw std::runtime_error("fake BlueZ did not start");
    }
}

void PrivateBus::stop_fake_bluez() {
    // The next control() call opens a fresh connection, so a restarted fake starts with a new
    // client.
    control_.reset();
    end_process(fake_pid_);
}

FakeBluezControl& PrivateBus::control() {
    // Created on first use, so a test that never controls the fake opens no extra connection.
    if (!control_) control_ = std::make_unique<FakeBluezControl>(address_);
    return *control_;
}

// ---- control ------------------------------------------------------------------------------

namespace {
constexpr const char* kControlIface = "com.corvalt.FakeBlueZ";
}

// Connects to the given address, the private bus, rather than to the default session bus.
FakeBluezControl::FakeBluezControl(const std::string& address)
    : conn_(sdbus::createSessionBusConnectionWithAddress(address)) {}

FakeBluezControl::~FakeBluezControl() = default;

// By the control name, which stays while Restart gives up org.bluez.
#define CORVALT_FAKE_PROXY auto proxy = sdbus::createProxy(*conn_, kControlIface, "/com/corvalt/fake")

// Each method builds a throwaway proxy on the control name and object path through the macro
// above, then makes one blocking call.
std::string FakeBluezControl::add_counter(const std::string& address, const std::string& name,
                                          int laps, bool present) {
    CORVALT_FAKE_PROXY;
    // `present` travels in an a{sv} options dictionary; laps goes as a plain int, negative values
    // included.
    std::map<std::string, sdbus::Variant> options{{"present", sdbus::Variant(present)}};
    sdbus::ObjectPath path;
    // The reply's object path is stored and handed back as a string.
    proxy->callMethod("AddCounter").onInterface(kControlIface).withArguments(address, name, laps, options).storeResultsTo(path);
    return path;
}

std::string FakeBluezControl::add_advertiser(
    const std::string& address, const std::string& name,
    const std::map<std::uint16_t, std::vector<std::uint8_t>>& mfg) {
    CORVALT_FAKE_PROXY;
    sdbus::ObjectPath path;
    proxy->callMethod("AddAdvertiser").onInterface(kControlIface).withArguments(address, name, mfg).storeResultsTo(path);
    return path;
}

void FakeBluezControl::set_service_data(const std::string& address,
                                        const std::map<std::string, std::vector<std::uint8_t>>& data,
                                        const std::vector<std::string>& uuids) {
    CORVALT_FAKE_PROXY;
    // With no results to read, the call is sent when the invoker expression ends, still blocking
    // until the reply.
    proxy->callMethod("SetServiceData").onInterface(kControlIface).withArguments(address, data, uuids);
}

void FakeBluezControl::remove_device(const std::string& address) {
    CORVALT_FAKE_PROXY;
    proxy->callMethod("RemoveDevice").onInterface(kControlIface).withArguments(address);
}

void FakeBluezControl::set_laps(const std::string& address, std::uint16_t laps) {
    CORVALT_FAKE_PROXY;
    proxy->callMethod("SetLaps").onInterface(kControlIface).withArguments(address, laps);
}

void FakeBluezControl::set_date(const std::string& address, std::uint32_t yyyymmdd) {
    CORVALT_FAKE_PROXY;
    proxy->callMethod("SetDate").onInterface(kControlIface).withArguments(address, yyyymmdd);
}

void FakeBluezControl::set_advertising(const std::string& address, bool on) {
    CORVALT_FAKE_PROXY;
    proxy->callMethod("SetAdvertising").onInterface(kControlIface).withArguments(address, on);
}

void FakeBluezControl::set_fault(const std::string& address, const std::string& fault,
                                 const sdbus::Variant& v) {
    CORVALT_FAKE_PROXY;
    proxy->callMethod("SetFault").onInterface(kControlIface).withArguments(address, fault, v);
}

void FakeBluezControl::set_fault_int(const std::string& address, const std::string& fault,
                                     std::int32_t value) {
    // The Variant's contained type is what the fake receives: int32 here, bool and string in the
    // two variants below.
    set_fault(address, fault, sdbus::Variant(value));
}
void FakeBluezControl::set_fault_bool(const std::string& address, const std::string& fault,
                                      bool value) {
    set_fault(address, fault, sdbus::Variant(value));
}
void FakeBluezControl::set_fault_text(const std::string& address, const std::string& fault,
                                      const std::string& value) {
    set_fault(address, fault, sdbus::Variant(value));
}

void FakeBluezControl::drop_link(const std::string& address) {
    CORVALT_FAKE_PROXY;
    proxy->callMethod("DropLink").onInterface(kControlIface).withArguments(address);
}

void FakeBluezControl::notify(const std::string& address, const std::string& bytes) {
    CORVALT_FAKE_PROXY;
    // Each char becomes one byte of the array, so arbitrary binary content passes through
    // unchanged.
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    proxy->callMethod("Notify").onInterface(kControlIface).withArguments(address, data);
}

void FakeBluezControl::set_powered(int adapter, bool on) {
    CORVALT_FAKE_PROXY;
    proxy->callMethod("SetPowered").onInterface(kControlIface).withArguments(adapter, on);
}

void FakeBluezControl::set_interval(std::uint32_t ms) {
    CORVALT_FAKE_PROXY;
    proxy->callMethod("SetInterval").onInterface(kControlIface).withArguments(ms);
}

std::vector<std::string> FakeBluezControl::calls() {
    CORVALT_FAKE_PROXY;
    std::vector<std::string> out;
    proxy->callMethod("Calls").onInterface(kControlIface).storeResultsTo(out);
    return out;
}

void FakeBluezControl::clear_calls() {
    CORVALT_FAKE_PROXY;
    proxy->callMethod("ClearCalls").onInterface(kControlIface);
}

std::vector<std::string> FakeBluezControl::discovery_sessions(int adapter) {
    CORVALT_FAKE_PROXY;
    std::vector<std::string> out;
    proxy->callMethod("DiscoverySessions").onInterface(kControlIface).withArguments(adapter).storeResultsTo(out);
    return out;
}

void FakeBluezControl::restart(std::uint32_t down_ms) {
    CORVALT_FAKE_PROXY;
    proxy->callMethod("Restart").onInterface(kControlIface).withArguments(down_ms);
}

// The same connection the control calls use; it lives until control_ is reset.
sdbus::IConnection& FakeBluezControl::connection() { return *conn_; }

std::uint64_t FakeBluezControl::emitted() {
    CORVALT_FAKE_PROXY;
    std::map<std::string, sdbus::Variant> stats;
    proxy->callMethod("Stats").onInterface(kControlIface).storeResultsTo(stats);
    // at() throws std::out_of_range when the reply has no "emitted" key, and the value must be
    // held as a uint64 in the variant.
    return stats.at("emitted").get<std::uint64_t>();
}

}  // namespace corvalt::testing
