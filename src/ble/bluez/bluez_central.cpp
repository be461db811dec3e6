/*
 * Implements the Central interface over BlueZ on the system D-Bus. Each manager owns a BusCore: a
 * private connection served by one thread that runs posted tasks, dispatches bus traffic and polls
 * an eventfd for wake-ups. The core caches adapters, devices, GATT services and characteristics.
 * GetManagedObjects fills that cache, and ObjectManager and PropertiesChanged signals keep it
 * current, accepted only from BlueZ's current owner name. Changes fan out as per-adapter event
 * streams, per-device notification streams and a stream of changed device paths. The views read
 * the cache under its mutex and turn actions into awaited method calls.
 */
#include "ble/bluez/bluez_central.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/diag.h"

namespace corvalt::ble::bluez {

namespace {

using namespace asio::experimental::awaitable_operators;

// Bus names and BlueZ interfaces; the four object interfaces decide which cache map an object's
// properties land in.
constexpr const char* kBluez = "org.bluez";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kServiceIface = "org.bluez.GattService1";
constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";
constexpr const char* kPropsIface = "org.freedesktop.DBus.Properties";
constexpr const char* kObjectManagerIface = "org.freedesktop.DBus.ObjectManager";
// BlueZ answers service discovery within seconds; a device that never resolves is given up
// after this, like a D-Bus call that gets no reply.
constexpr auto kResolveTimeout = std::chrono::seconds(25);
// Once more than this many proxies are cached, proxy_for first drops the ones with no call
// awaiting a reply. The limit is soft because busy proxies stay.
constexpr std::size_t kProxyCacheSoftLimit = 4096;
// Failure text for calls refused by, or stranded in, a stopped core. It keeps the 'name: message'
// form of other D-Bus errors.
constexpr const char* kClosedError = "org.freedesktop.DBus.Error.Disconnected: BlueZ connection closed";

using PropMap = std::map<std::string, sdbus::Variant>;
using InterfaceMap = std::map<std::string, PropMap>;
using ManagedObjects = std::map<sdbus::ObjectPath, InterfaceMap>;

// Cached state of one Adapter1 object, keyed by its object path in BusCore::adapters.
struct AdapterRec {
    std::string address;
    bool powered = false;
};

// Cached state of one Device1 object. adapter is the owning adapter's path. id is set only when
// Address yields a peripheral id; a record without an id raises no events and gets no views.
// resolved mirrors ServicesResolved.
struct DeviceRec {
    std::string adapter;
    std::string address;
    std::optional<PeripheralId> id;
    std::optional<std::string> name;
    std::optional<std::int16_t> rssi;
    std::map<std::uint16_t, Bytes> mfg;
    std::map<Uuid, Bytes> service_data;
    std::vector<Uuid> uuids;
    bool connected = false;
    bool resolved = false;
};

// The values of a device's PropertiesChanged that are read without a generic variant.
struct HotValues {
    std::optional<std::int16_t> rssi;
    std::optional<std::map<std::uint16_t, Bytes>> mfg;
};

// Only the UUID is kept; a characteristic reaches it through its service path.
struct ServiceRec {
    Uuid uuid;
};

// service is the owning GATT service's object path. It is used to look up the service UUID, and
// its parent path names the device whose notification source receives the values.
struct CharRec {
    std::string service;
    Uuid uuid;
    // Bit set of the kChar* flags built by char_props.
    std::uint8_t props = 0;
};

// Strips the last segment: '/org/bluez/hci0/dev_X' gives '/org/bluez/hci0'. A path with no slash,
// or only a leading one such as '/org', gives '/'.
std::string parent_path(const std::string& path) {
    auto pos = path.rfind('/');
    return pos == std::string::npos || pos == 0 ? std::string("/") : path.substr(0, pos);
}

// Holds only for proper descendants: under('/a/b/c', '/a/b') is true, while '/a/b' itself and
// '/a/bc' are not.
bool under(const std::string& path, const std::string& parent) {
    return path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

// ASCII-only lowering for matching error messages; bytes outside A-Z are left as they are.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Typed reads of property values; a value of an unexpected type is ignored rather than
// trusted (the properties come from another process).
template <class T>
std::optional<T> read(const PropMap& props, const char* key) {
    auto it = props.find(key);
    if (it == props.end()) return std::nullopt;
    // Both the type check and the get are guarded, so a malformed variant yields none instead of
    // an exception on the connection thread.
    try {
        if (!it->second.containsValueOfType<T>()) return std::nullopt;
        return it->second.get<T>();
    } catch (...) {
        return std::nullopt;
    }
}

// ManufacturerData is a map from company id to a variant that should hold bytes. Entries of
// another inner type are skipped. A variant of the wrong outer type gives an empty map, which the
// callers treat as no data.
std::map<std::uint16_t, Bytes> read_mfg(const sdbus::Variant& v) {
    std::map<std::uint16_t, Bytes> out;
    try {
        auto raw = v.get<std::map<std::uint16_t, sdbus::Variant>>();
        for (auto& [cid, inner] : raw) {
            if (inner.containsValueOfType<std::vector<std::uint8_t>>())
                out[cid] = inner.get<std::vector<std::uint8_t>>();
        }
    } catch (...) {
    }
    return out;
}

// ServiceData keys are UUID strings. Keys that Uuid::parse rejects, and values that are not bytes,
// are dropped one by one.
std::map<Uuid, Bytes> read_service_data(const sdbus::Variant& v) {
    std::map<Uuid, Bytes> out;
    try {
        auto raw = v.get<std::map<std::string, sdbus::Variant>>();
        for (auto& [uuid, inner] : raw) {
            auto u = Uuid::parse(uuid);
            if (u && inner.containsValueOfType<std::vector<std::uint8_t>>())
                out[*u] = inner.get<std::vector<std::uint8_t>>();
        }
    } catch (...) {
    }
    return out;
}

// UUID strings that do not parse are left out; a variant of the wrong type gives an empty list.
std::vector<Uuid> read_uuids(const sdbus::Variant& v) {
    std::vector<Uuid> out;
    try {
        for (auto& s : v.get<std::vector<std::string>>())
            if (auto u = Uuid::parse(s)) out.push_back(*u);
    } catch (...) {
    }
    return out;
}

// Maps BlueZ's Flags strings onto the kChar* bits, ignoring any other flag. For example,
// ['read','notify'] gives kCharRead|kCharNotify.
std::uint8_t char_props(const std::vector<std::string>& flags) {
    std::uint8_t p = 0;
    for (const auto& f : flags) {
        if (f == "read") p |= kCharRead;
        else if (f == "write-without-response") p |= kCharWriteWithoutResponse;
        else if (f == "write") p |= kCharWrite;
        else if (f == "notify") p |= kCharNotify;
        else if (f == "indicate") p |= kCharIndicate;
    }
    return p;
}

// ---- one asynchronous D-Bus call as an awaitable -----------------------------------------

struct CallOpBase {
    // Type-erased completion, so a CallState can hold the handler of any awaiting coroutine.
    virtual ~CallOpBase() = default;
    virtual void complete(asio::error_code ec, Status status) = 0;
};

template <class Handler>
struct CallOp final : CallOpBase {
    // Tracks outstanding work on the handler's associated executor, so that context keeps work
    // while the reply is pending.
    explicit CallOp(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {}
    // Posts rather than invokes, because finish runs on the D-Bus thread, in a cancellation
    // handler or in stop(). The handler resumes on its own executor, and the work guard moves into
    // the posted function so it lasts until the handler has run.
    void complete(asio::error_code ec, Status status) override {
        auto ex = work;
        asio::post(ex, [h = std::move(handler), w = std::move(work), ec,
                        s = std::move(status)]() mutable { std::move(h)(ec, std::move(s)); });
    }
    Handler handler;
    asio::any_io_executor work;
};

// Shared by the awaiting side, the cancellation slot, the reply callback and stop(). abandoned
// tells issue not to send a call that was cancelled while still queued. pending lets a cancel drop
// the outstanding reply.
struct CallState {
    std::mutex mutex;
    std::unique_ptr<CallOpBase> op;
    sdbus::PendingAsyncCall pending;
    bool abandoned = false;

    // Whoever calls first takes op under the lock and completes it; later calls find op empty and
    // do nothing, so the handler runs at most once.
    void finish(asio::error_code ec, Status status) {
        std::unique_ptr<CallOpBase> taken;
        {
            std::lock_guard lock(mutex);
            taken = std::move(op);
        }
        if (taken) taken->complete(ec, std::move(status));
    }
};

using ArgsFn = std::function<void(sdbus::MethodCall&)>;
using ReplyFn = std::function<void(sdbus::MethodReply&)>;

}  // namespace

// Formats a D-Bus error as 'name: message' and adds kDisconnectedPrefix when the error means the
// link is lost. That covers NotConnected, UnknownObject, a message containing 'connection abort'
// or 'not connected' in any case, and NoReply while link_up is false. With link_up true, a NoReply
// stays a plain failure.
std::string error_text(const std::string& name, const std::string& message, bool link_up) {
    const std::string msg = lower(message);
    const bool lost = name == "org.bluez.Error.NotConnected" ||
                      name == "org.freedesktop.DBus.Error.UnknownObject" ||
                      msg.find("connection abort") != std::string::npos ||
                      msg.find("not connected") != std::string::npos ||
                      (name == "org.freedesktop.DBus.Error.NoReply" && !link_up);
    std::string text = name + ": " + message;
    if (lost) text = std::string(kDisconnectedPrefix) + text;
    return text;
}

namespace {

// ---- the connection, its thread and the object cache ------------------------------------

// What the connection's thread uses. The thread holds it too, so when the last user of the
// cache lets go from inside a handler on that very thread, the loop ends its turn on
// memory that is still alive.
struct Loop {
    // Owned by the Loop rather than the core, so it stays valid while the thread finishes a turn
    // after the core is gone.
    std::unique_ptr<sdbus::IConnection> conn;
    int efd = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex tasks_mutex;
    // Functions posted from any thread. run swaps the whole deque out under the lock and runs the
    // batch without it, so a task may post further tasks.
    std::deque<std::function<void()>> tasks;
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies;  // loop thread only
    // Number of calls awaiting a reply per object path; proxy_for never evicts a proxy whose count
    // is above zero.
    std::map<std::string, int> pending;                               // loop thread only

    // Proxies are released before the connection they were created on, and the eventfd is closed
    // last.
    ~Loop() {
        proxies.clear();
        conn.reset();
        if (efd >= 0) ::close(efd);
    }

    // Adds to the eventfd counter so a blocked poll in run returns. The write's result is ignored.
    void wake() {
        std::uint64_t one = 1;
        if (efd >= 0) [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
    }

    // Each turn runs the queued tasks, then lets sdbus dispatch every pending message, where reply
    // callbacks and signal handlers run, then polls the bus fd and the eventfd. The stop flag is
    // checked before and after the tasks, so stop() ends the loop without the connection being
    // processed again.
    void run() {
        while (!stop.load()) {
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lock(tasks_mutex);
                batch.swap(tasks);
            }
            for (auto& t : batch) {
                try {
                    t();
                } catch (const std::exception& e) {
                    diag::warn("bluez: task failed: {}", e.what());
                } catch (...) {
                    diag::warn("bluez: task failed");
                }
            }
            batch.clear();
            if (stop.load()) break;
            try {
                // processPendingRequest reports whether it handled something, so this drains every
                // message already queued before polling.
                while (conn->processPendingRequest()) {
                }
            } catch (const std::exception& e) {
                diag::warn("bluez: processing failed: {}", e.what());
            } catch (...) {
            }
            sdbus::IConnection::PollData pd{};
            try {
                pd = conn->getEventLoopPollData();
            } catch (...) {
                // The connection is unusable; keep serving tasks so waiters get answers.
                pd.fd = -1;
                pd.timeout_usec = UINT64_MAX;
            }
            // With no usable bus fd the first entry asks for no events, so only the eventfd or the
            // timeout can end the poll.
            pollfd fds[2] = {{pd.fd, pd.fd >= 0 ? pd.events : short(0), 0}, {efd, POLLIN, 0}};
            int timeout = -1;
            // sdbus's timeout is rounded up to whole milliseconds and held to 0..60000. For
            // example, 1.2 ms becomes 2, and 90 s becomes 60 s. Without a timeout, poll waits with
            // no limit.
            if (auto rel = pd.getRelativeTimeout()) {
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(*rel).count();
                timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
            }
            {
                std::lock_guard lock(tasks_mutex);
                // A task posted after the batch was taken must run this turn, so poll only checks
                // the fds and returns.
                if (!tasks.empty()) timeout = 0;
            }
            ::poll(fds, 2, timeout);
            // Reading resets the eventfd counter so the next poll can block again.
            if (fds[1].revents & POLLIN) {
                std::uint64_t v;
                [[maybe_unused]] auto n = ::read(efd, &v, sizeof v);
            }
        }
    }
};

// Owns the loop, the object cache and the event sources of one manager. Views hold the core by
// shared_ptr. Signal handlers and reply callbacks hold it only weakly, so the core can be
// destroyed while the connection still has callbacks registered.
class BusCore : public std::enable_shared_from_this<BusCore> {
public:
    BusCore() = default;
    ~BusCore() { stop(); }

    // Must run once before any other use. It creates the connection and eventfd, installs the
    // three signal matches, asks synchronously who owns org.bluez, and only then starts the
    // thread. On an early failure it returns the error and no thread is started.
    Status open() {
        loop_ = std::make_shared<Loop>();
        auto& conn_ = loop_->conn;
        try {
            conn_ = sdbus::createSystemBusConnection();
        } catch (const sdbus::Error& e) {
            return tl::unexpected(error_text(e.getName(), e.getMessage()));
        } catch (const std::exception& e) {
            return tl::unexpected(std::string(e.what()));
        }
        loop_->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (loop_->efd < 0) return tl::unexpected(std::string("eventfd failed"));
        // A signal arriving after the core is gone finds the weak pointer expired and is dropped.
        std::weak_ptr<BusCore> weak = weak_from_this();
        try {
            // These rules keep other peers' broadcasts away, but a signal addressed to our
            // connection reaches it whatever its sender; the handlers check the sender.
            conn_->addMatch(
                "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager'",
                [weak](sdbus::Message& m) {
                    if (auto self = weak.lock()) self->on_object_manager(m);
                },
                sdbus::floating_slot);
            conn_->addMatch(
                "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
                "member='PropertiesChanged',path_namespace='/org/bluez'",
                [weak](sdbus::Message& m) {
                    if (auto self = weak.lock()) self->on_properties_changed(m);
                },
                sdbus::floating_slot);
            conn_->addMatch(
                "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                "member='NameOwnerChanged',arg0='org.bluez'",
                [weak](sdbus::Message& m) {
                    if (auto self = weak.lock()) self->on_owner_changed(m);
                },
                sdbus::floating_slot);
        } catch (const sdbus::Error& e) {
            return tl::unexpected(error_text(e.getName(), e.getMessage()));
        }
        // Asked after the rules are in place, so a change of owner from now on arrives as
        // NameOwnerChanged after this answer. No thread runs the connection yet, so the
        // call can be made from here.
        try {
            auto bus = sdbus::createProxy(*conn_, kBusName, "/org/freedesktop/DBus");
            bus->callMethod("GetNameOwner").onInterface(kBusName).withArguments(std::string(kBluez))
                .storeResultsTo(owner_);
        } catch (const sdbus::Error&) {
            owner_.clear();  // nobody owns it now; the loading of the objects says so
        }
        // The thread shares ownership of the Loop, so it can finish its turn even when the core is
        // released from inside a callback on that thread.
        loop_->thread = std::thread([loop = loop_] { loop->run(); });
        return {};
    }

    // Runs fn on the connection's thread.
    void post(std::function<void()> fn) {
        {
            // Queued under the lock and then woken, so a task posted while the loop is polling
            // runs on its next turn.
            std::lock_guard lock(loop_->tasks_mutex);
            loop_->tasks.push_back(std::move(fn));
        }
        loop_->wake();
    }

    // One method call, awaited; on_reply reads the reply on the connection's thread.
    // `device` names the device whose link the call depends on, for the lost-link rule.
    asio::awaitable<Status> call(std::string path, std::string iface, std::string method,
                                 ArgsFn args, ReplyFn on_reply, std::string device) {
        // Completes with the call's Status. An error reply is turned into text by error_text, with
        // the named device's cached Connected state deciding the NoReply case. Cancelling the
        // awaiting coroutine completes it at once with operation_aborted, which use_awaitable
        // raises as an exception.
        return asio::async_initiate<const asio::use_awaitable_t<>, void(asio::error_code, Status)>(
            CallInitiation{shared_from_this(), std::move(path), std::move(iface),
                           std::move(method), std::move(args), std::move(on_reply),
                           std::move(device)},
            asio::use_awaitable);
    }

    // Loads the whole object tree into the cache.
    asio::awaitable<Status> load_objects() {
        // The reply is parsed on the connection thread and replaces the whole cache before finish
        // runs, so the caller resumes with the tree already in place.
        std::weak_ptr<BusCore> weak = weak_from_this();
        ReplyFn on_reply = [weak](sdbus::MethodReply& reply) {
            ManagedObjects objects;
            reply >> objects;
            if (auto self = weak.lock()) self->replace_cache(objects);
        };
        co_return co_await call("/", kObjectManagerIface, "GetManagedObjects", ArgsFn{},
                                std::move(on_reply), std::string());
    }

    // ---- cache, read from any thread ----
    mutable std::mutex mutex;
    // All four maps are keyed by D-Bus object path and guarded by `mutex`; the views lock it
    // directly to read them.
    std::map<std::string, AdapterRec> adapters;
    std::map<std::string, DeviceRec> devices;
    std::map<std::string, ServiceRec> services;
    std::map<std::string, CharRec> chars;
    // Device paths whose state changed (connection, services, removal), for waiters.
    StreamSource<std::string> changes{1024};

    // One shared source per adapter path, created on first request with a buffer size of 8192;
    // device notifications use 512.
    std::shared_ptr<StreamSource<CentralEvent>> adapter_events(const std::string& adapter_path) {
        return source_for(event_sources_, adapter_path, 8192);
    }
    std::shared_ptr<StreamSource<ValueNotification>> notifications(const std::string& device_path) {
        return source_for(notify_sources_, device_path, 512);
    }
    // An empty path means the call names no device, which counts as up, so such a call's NoReply
    // is never reported as a lost link.
    bool device_connected(const std::string& device_path) const {
        if (device_path.empty()) return true;
        std::lock_guard lock(mutex);
        auto it = devices.find(device_path);
        return it != devices.end() && it->second.connected;
    }

private:
    // The path's source; once the connection is stopped, a closed one, so a receiver
    // taken then ends at once instead of waiting for a thread that is gone.
    template <class T>
    std::shared_ptr<StreamSource<T>> source_for(
        std::map<std::string, std::shared_ptr<StreamSource<T>>>& sources, const std::string& path,
        std::size_t buffer) {
        std::lock_guard lock(mutex);
        if (stopped_) {
            auto closed = std::make_shared<StreamSource<T>>(buffer);
            closed->close();
            return closed;
        }
        // operator[] inserts an empty slot on first use, which the next line fills.
        auto& src = sources[path];
        if (!src) src = std::make_shared<StreamSource<T>>(buffer);
        return src;
    }

    // Run by async_initiate with the coroutine's completion handler. It builds the CallState,
    // hooks up cancellation, registers the call for stop(), then posts issue to the loop thread.
    struct CallInitiation {
        std::shared_ptr<BusCore> core;
        std::string path, iface, method;
        ArgsFn args;
        ReplyFn on_reply;
        std::string device;

        template <class Handler>
        void operator()(Handler handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto state = std::make_shared<CallState>();
            state->op = std::make_unique<CallOp<Handler>>(std::move(handler));
            // Cancel holds only weak pointers, so a slot that outlives the call keeps neither the
            // state nor the core alive.
            if (slot.is_connected()) {
                std::weak_ptr<CallState> weak_state = state;
                std::weak_ptr<BusCore> weak_core = core;
                slot.template emplace<Cancel>(Cancel{weak_state, weak_core});
            }
            // On a closed core the call fails at once with kClosedError and is never posted.
            if (!core->track(state)) {
                state->finish({}, tl::unexpected(std::string(kClosedError)));
                return;
            }
            core->post([core = core, state, path = std::move(path), iface = std::move(iface),
                        method = std::move(method), args = std::move(args),
                        on_reply = std::move(on_reply), device = std::move(device)]() mutable {
                core->issue(state, path, iface, method, args, on_reply, device);
            });
        }
    };

    struct Cancel {
        std::weak_ptr<CallState> state;
        std::weak_ptr<BusCore> core;
        void operator()(asio::cancellation_type_t type) {
            // Only terminal, partial and total cancellation end the call; any other type leaves it
            // running.
            if (!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                          asio::cancellation_type::total)))
                return;
            auto s = state.lock();
            if (!s) return;
            {
                std::lock_guard lock(s->mutex);
                // Set before finish, so an issue still queued on the loop sees it and sends
                // nothing.
                s->abandoned = true;
            }
            s->finish(asio::error::operation_aborted, Status{});
            // The reply, should it still come, must not reach a finished operation.
            if (auto c = core.lock())
                c->post([s] {
                    std::lock_guard lock(s->mutex);
                    s->pending.cancel();
                });
        }
    };

    // On the connection's thread.
    void issue(const std::shared_ptr<CallState>& state, const std::string& path,
               const std::string& iface, const std::string& method, const ArgsFn& args,
               const ReplyFn& on_reply, const std::string& device) {
        {
            std::lock_guard lock(state->mutex);
            // A call cancelled before it reached the loop thread is never sent.
            if (state->abandoned) return;
        }
        try {
            auto& proxy = proxy_for(path);
            auto msg = proxy.createMethodCall(iface, method);
            if (args) args(msg);
            std::weak_ptr<BusCore> weak = weak_from_this();
            // Counted before sending, so proxy_for keeps this proxy while the reply is due; the
            // reply callback takes the count back down.
            ++loop_->pending[path];
            auto pending = proxy.callMethod(
                msg,
                [weak, state, on_reply, device, path](sdbus::MethodReply& reply,
                                                      const sdbus::Error* error) {
                    Status status;
                    auto self = weak.lock();
                    if (self) --self->loop_->pending[path];
                    try {
                        if (error) {
                            // For an error reply, the device's cached link decides whether a
                            // NoReply means a lost link. A core that is already gone counts as
                            // down.
                            bool up = self ? self->device_connected(device) : false;
                            status = tl::unexpected(error_text(error->getName(), error->getMessage(), up));
                        } else if (on_reply) {
                            on_reply(reply);
                        }
                    } catch (const sdbus::Error& e) {
                        status = tl::unexpected(error_text(e.getName(), e.getMessage()));
                    } catch (const std::exception& e) {
                        status = tl::unexpected(std::string(e.what()));
                    } catch (...) {
                        status = tl::unexpected(std::string("unknown error"));
                    }
                    // A successful reply also goes through finish, carrying an empty Status unless
                    // on_reply threw.
                    state->finish({}, std::move(status));
                });
            std::lock_guard lock(state->mutex);
            // Stored under the lock that Cancel's posted task also takes. Both run on the loop
            // thread, so a cancel posted after this issue finds the pending call set.
            state->pending = pending;
        } catch (const sdbus::Error& e) {
            // A failure to build or send the call finishes it at once with the error text.
            state->finish({}, tl::unexpected(error_text(e.getName(), e.getMessage(),
                                                        device_connected(device))));
        } catch (const std::exception& e) {
            state->finish({}, tl::unexpected(std::string(e.what())));
        }
    }

    // Proxies are cached per object path and reused. With 4097 cached, for example, a request for
    // a new path first drops every proxy whose pending count is zero or below, then adds its own.
    sdbus::IProxy& proxy_for(const std::string& path) {
        auto& proxies = loop_->proxies;
        auto& pending = loop_->pending;
        auto it = proxies.find(path);
        if (it != proxies.end()) return *it->second;
        if (proxies.size() > kProxyCacheSoftLimit) {
            // Forget proxies of objects that have no call in flight; a proxy that goes
            // away drops the replies it still waits for.
            for (auto p = proxies.begin(); p != proxies.end();) {
                if (pending[p->first] <= 0) {
                    pending.erase(p->first);
                    p = proxies.erase(p);
                } else {
                    ++p;
                }
            }
        }
        auto proxy = sdbus::createProxy(*loop_->conn, kBluez, path);
        auto& ref = *proxy;
        proxies.emplace(path, std::move(proxy));
        return ref;
    }

  public:
    // Stops the connection's thread; every stream ends and every call in flight or made
    // later fails. Safe to call more than once and from the connection's own thread.
    void stop() {
        if (!loop_) return;
        loop_->stop.store(true);
        loop_->wake();
        if (loop_->thread.joinable()) {
            if (loop_->thread.get_id() == std::this_thread::get_id()) {
                loop_->thread.detach();  // the loop keeps its own state alive to the end
            } else {
                loop_->thread.join();
            }
        }
        // The core is marked closed and the in-flight list taken under one lock. Any track after
        // this refuses, and each call tracked before is finished here unless it has already
        // completed.
        std::vector<std::weak_ptr<CallState>> calls;
        {
            std::lock_guard lock(calls_mutex_);
            closed_ = true;
            calls.swap(in_flight_);
        }
        // Their replies can no longer come: the thread that would read them is gone.
        for (auto& weak : calls)
            if (auto state = weak.lock()) state->finish({}, tl::unexpected(std::string(kClosedError)));
        std::map<std::string, std::shared_ptr<StreamSource<CentralEvent>>> sources;
        std::map<std::string, std::shared_ptr<StreamSource<ValueNotification>>> notify;
        {
            std::lock_guard lock(mutex);
            // From here on source_for hands out sources that are already closed.
            stopped_ = true;
            sources.swap(event_sources_);
            notify.swap(notify_sources_);
        }
        for (auto& [_, s] : sources) s->close();
        for (auto& [_, s] : notify) s->close();
        changes.close();
    }

  private:
    // A call about to be issued; false once the connection is closed.
    bool track(const std::shared_ptr<CallState>& state) {
        // Expired entries are pruned only once the list holds 64, so most calls just append.
        std::lock_guard lock(calls_mutex_);
        if (closed_) return false;
        if (in_flight_.size() >= 64)
            std::erase_if(in_flight_, [](const std::weak_ptr<CallState>& w) { return w.expired(); });
        in_flight_.push_back(state);
        return true;
    }

    // ---- signal handlers (connection thread). Each catches everything: an exception
    // escaping into sdbus would end the process. ----

    // Whatever BlueZ says counts only when BlueZ says it: any client on the bus can send
    // a signal straight to our connection, with BlueZ's interfaces and paths.
    bool from_bluez(const sdbus::Message& m) const {
        return !owner_.empty() && m.getSender() == owner_;
    }

    // InterfacesAdded goes through interfaces_added with announce set, so new devices produce
    // discovery events. InterfacesRemoved drops only the named interfaces of the path.
    void on_object_manager(sdbus::Message& m) {
        try {
            if (!from_bluez(m)) return;
            const std::string member = m.getMemberName();
            if (member == "InterfacesAdded") {
                sdbus::ObjectPath path;
                InterfaceMap ifaces;
                m >> path >> ifaces;
                interfaces_added(path, ifaces, true);
            } else if (member == "InterfacesRemoved") {
                sdbus::ObjectPath path;
                std::vector<std::string> ifaces;
                m >> path >> ifaces;
                interfaces_removed(path, ifaces);
            }
        } catch (const std::exception& e) {
            diag::debug("bluez: bad ObjectManager signal: {}", e.what());
        } catch (...) {
        }
    }

    // The owner check comes first, so nothing from another sender is parsed. Device changes are
    // split into hot values and a generic map; other interfaces are read as a generic map only.
    void on_properties_changed(sdbus::Message& m) {
        try {
            std::string iface;
            PropMap changed;
            HotValues hot;
            if (!from_bluez(m)) return;
            m >> iface;
            if (iface == kDeviceIface) {
                read_device_changes(m, changed, hot);
            } else {
                m >> changed;
            }
            properties_changed(m.getPath(), iface, changed, hot);
        } catch (const std::exception& e) {
            diag::debug("bluez: bad PropertiesChanged signal: {}", e.what());
        } catch (...) {
        }
    }

    // Runs on the loop thread. It records the new owner and empties the cache, which pushes every
    // known device path to changes and ends each notification source's current receivers. It then
    // ends the current receivers of every adapter source. When BlueZ has a new owner, it reloads
    // the tree by calling issue directly, since this already runs on the loop thread.
    void on_owner_changed(sdbus::Message& m) {
        try {
            // Only the bus itself speaks for who owns a name.
            if (m.getSender() != kBusName) return;
            std::string name, old_owner, new_owner;
            m >> name >> old_owner >> new_owner;
            if (name != kBluez) return;
            owner_ = new_owner;
            // BlueZ went away or restarted: everything it told us is void.
            ManagedObjects none;
            replace_cache(none);
            std::map<std::string, std::shared_ptr<StreamSource<CentralEvent>>> sources;
            {
                std::lock_guard lock(mutex);
                sources = event_sources_;
            }
            for (auto& [_, s] : sources) s->end_current();
            if (!new_owner.empty()) {
                std::weak_ptr<BusCore> weak = weak_from_this();
                // This state holds no op, so finish has nobody to complete; the reply only refills
                // the cache.
                auto state = std::make_shared<CallState>();
                issue(state, "/", kObjectManagerIface, "GetManagedObjects", ArgsFn{},
                      [weak](sdbus::MethodReply& reply) {
                          ManagedObjects objects;
                          reply >> objects;
                          if (auto self = weak.lock()) self->replace_cache(objects);
                      },
                      std::string());
            }
        } catch (...) {
        }
    }

    // Clears all four maps under the lock, then rebuilds them from the given tree without
    // announcing, so devices already present raise no DeviceDiscovered. Finally it reports every
    // device path known before the clear on changes. Streams are poked outside the lock.
    void replace_cache(ManagedObjects& objects) {
        std::vector<std::string> gone;
        std::map<std::string, std::shared_ptr<StreamSource<ValueNotification>>> notify;
        {
            std::lock_guard lock(mutex);
            // Only the paths cached before the clear are reported; a device that appears only in
            // the new tree is not pushed.
            for (auto& [path, _] : devices) gone.push_back(path);
            adapters.clear();
            devices.clear();
            services.clear();
            chars.clear();
            notify = notify_sources_;
        }
        for (auto& [_, s] : notify) s->end_current();
        for (auto& [path, ifaces] : objects) interfaces_added(path, ifaces, false);
        for (auto& p : gone) changes.push(p);
    }

    // Each interface replaces its record wholesale. Events are gathered under the lock and
    // published after it, keyed by the device's adapter path. For example, a new device with
    // manufacturer data and UUIDs but no service data yields DeviceDiscovered,
    // ManufacturerDataAdvertisement and ServicesAdvertisement.
    void interfaces_added(const std::string& path, InterfaceMap& ifaces, bool announce) {
        std::vector<std::pair<std::string, CentralEvent>> events;
        {
            std::lock_guard lock(mutex);
            for (auto& [iface, props] : ifaces) {
                if (iface == kAdapterIface) {
                    AdapterRec a;
                    a.address = read<std::string>(props, "Address").value_or("");
                    a.powered = read<bool>(props, "Powered").value_or(false);
                    adapters[path] = a;
                } else if (iface == kDeviceIface) {
                    DeviceRec d;
                    // The parent path is used unless an Adapter property of object-path type names
                    // another.
                    d.adapter = parent_path(path);
                    if (auto a = read<sdbus::ObjectPath>(props, "Adapter")) d.adapter = *a;
                    apply_device(d, props);
                    if (!d.id) continue;  // no usable address: not a peripheral we can name
                    if (announce) {
                        events.emplace_back(d.adapter, DeviceDiscovered{*d.id});
                        if (!d.mfg.empty())
                            events.emplace_back(d.adapter, ManufacturerDataAdvertisement{*d.id, d.mfg});
                        if (!d.service_data.empty())
                            events.emplace_back(d.adapter, ServiceDataAdvertisement{*d.id, d.service_data});
                        if (!d.uuids.empty())
                            events.emplace_back(d.adapter, ServicesAdvertisement{*d.id, d.uuids});
                    }
                    devices[path] = std::move(d);
                } else if (iface == kServiceIface) {
                    auto u = Uuid::parse(read<std::string>(props, "UUID").value_or(""));
                    // A service whose UUID does not parse is not cached, and its characteristics
                    // are then skipped by characteristics() and char_path.
                    if (u) services[path] = ServiceRec{*u};
                } else if (iface == kCharIface) {
                    auto u = Uuid::parse(read<std::string>(props, "UUID").value_or(""));
                    if (!u) continue;
                    CharRec c;
                    c.uuid = *u;
                    // Service falls back to the parent path when the property is missing or of
                    // another type.
                    c.service = read<sdbus::ObjectPath>(props, "Service").value_or(parent_path(path));
                    c.props = char_props(read<std::vector<std::string>>(props, "Flags").value_or(
                        std::vector<std::string>{}));
                    chars[path] = c;
                }
            }
        }
        publish(events);
    }

    // Removing an adapter ends its source's current receivers but keeps the source. Removing a
    // device erases and closes its notification source, so a later notifications() call gets a new
    // one, and pushes the path to changes.
    void interfaces_removed(const std::string& path, const std::vector<std::string>& ifaces) {
        std::shared_ptr<StreamSource<CentralEvent>> adapter_src;
        std::shared_ptr<StreamSource<ValueNotification>> notify_src;
        bool device_gone = false;
        {
            std::lock_guard lock(mutex);
            for (const auto& iface : ifaces) {
                if (iface == kAdapterIface) {
                    adapters.erase(path);
                    auto it = event_sources_.find(path);
                    if (it != event_sources_.end()) adapter_src = it->second;
                } else if (iface == kDeviceIface) {
                    devices.erase(path);
                    device_gone = true;
                    auto it = notify_sources_.find(path);
                    if (it != notify_sources_.end()) {
                        notify_src = it->second;
                        notify_sources_.erase(it);
                    }
                } else if (iface == kServiceIface) {
                    services.erase(path);
                } else if (iface == kCharIface) {
                    chars.erase(path);
                }
            }
        }
        if (adapter_src) adapter_src->end_current();
        if (notify_src) notify_src->close();
        if (device_gone) changes.push(path);
    }

    // Every advertisement arrives as a PropertiesChanged of RSSI and ManufacturerData;
    // reading those two straight from the message spares the copy that a generic variant
    // costs. Anything else goes the generic way.
    static void read_device_changes(sdbus::Message& m, PropMap& changed, HotValues& hot) {
        if (!m.enterContainer("{sv}")) return;
        // For each a{sv} entry, the value's contents signature picks the branch. An RSSI of type
        // 'n' goes straight into hot.rssi, while an RSSI of any other type falls to the generic
        // branch.
        while (m.enterDictEntry("sv")) {
            std::string key;
            m >> key;
            std::string type, contents;
            m.peekType(type, contents);
            if (key == "RSSI" && contents == "n") {
                m.enterVariant("n");
                std::int16_t rssi = 0;
                m >> rssi;
                hot.rssi = rssi;
                m.exitVariant();
            } else if (key == "ManufacturerData" && contents == "a{qv}") {
                std::map<std::uint16_t, Bytes> mfg;
                m.enterVariant("a{qv}");
                if (m.enterContainer("{qv}")) {
                    while (m.enterDictEntry("qv")) {
                        std::uint16_t cid = 0;
                        m >> cid;
                        std::string t, c;
                        m.peekType(t, c);
                        // Values that are not bytes are read into a throwaway variant only to step
                        // past them.
                        if (c == "ay") {
                            m.enterVariant("ay");
                            Bytes bytes;
                            m >> bytes;
                            m.exitVariant();
                            mfg[cid] = std::move(bytes);
                        } else {
                            sdbus::Variant skipped;
                            m >> skipped;
                        }
                        m.exitDictEntry();
                    }
                    // The inner loop ends on a failed enterDictEntry; clearFlags clears that
                    // failure before the container is left.
                    m.clearFlags();
                    m.exitContainer();
                }
                m.exitVariant();
                // Even an empty map is stored. It counts as a manufacturer-data change but raises
                // no advertisement event, since that event needs a non-empty map.
                hot.mfg = std::move(mfg);
            } else {
                sdbus::Variant v;
                m >> v;
                changed.emplace(std::move(key), std::move(v));
            }
            m.exitDictEntry();
        }
        m.clearFlags();
        m.exitContainer();
    }

    // Updates only the properties that are present and of the expected type, so it serves both a
    // full InterfacesAdded map and a partial PropertiesChanged map. A present but malformed
    // ManufacturerData, ServiceData or UUIDs clears the cached value, because the readers then
    // return empty.
    static void apply_device(DeviceRec& d, const PropMap& props) {
        if (auto a = read<std::string>(props, "Address")) {
            d.address = *a;
            d.id = peripheral_id_from_address(*a);
        }
        if (auto n = read<std::string>(props, "Name")) d.name = *n;
        if (auto r = read<std::int16_t>(props, "RSSI")) d.rssi = *r;
        if (auto c = read<bool>(props, "Connected")) d.connected = *c;
        if (auto s = read<bool>(props, "ServicesResolved")) d.resolved = *s;
        if (auto it = props.find("ManufacturerData"); it != props.end()) d.mfg = read_mfg(it->second);
        if (auto it = props.find("ServiceData"); it != props.end())
            d.service_data = read_service_data(it->second);
        if (auto it = props.find("UUIDs"); it != props.end()) d.uuids = read_uuids(it->second);
    }

    // Applies one PropertiesChanged signal to the cache and derives events from it. For a device,
    // RSSI or Name gives DeviceUpdated, and non-empty advertisement data gives its advertisement
    // event. A flip of Connected gives DeviceConnected or DeviceDisconnected, and a flip of
    // Connected or ServicesResolved is pushed to changes. For an adapter, Powered gives
    // StateUpdate; for a characteristic, Value goes to the owning device's notification source.
    // Paths not in the cache are ignored.
    void properties_changed(const std::string& path, const std::string& iface, const PropMap& changed,
                            HotValues& hot) {
        std::vector<std::pair<std::string, CentralEvent>> events;
        std::optional<std::pair<std::string, ValueNotification>> notification;
        bool state_change = false;
        bool link_down = false;
        {
            std::lock_guard lock(mutex);
            if (iface == kDeviceIface) {
                auto it = devices.find(path);
                if (it == devices.end()) return;
                DeviceRec& d = it->second;
                const bool was_connected = d.connected;
                const bool was_resolved = d.resolved;
                apply_device(d, changed);
                // The hot values were never in the generic map, so they are applied here, after
                // apply_device.
                if (hot.rssi) d.rssi = hot.rssi;
                if (hot.mfg) d.mfg = std::move(*hot.mfg);
                const bool rssi_changed = hot.rssi || changed.count("RSSI");
                const bool mfg_changed = hot.mfg || changed.count("ManufacturerData");
                // A device without an id still gets its cache updated, but it raises no events and
                // no state change.
                if (!d.id) return;
                const PeripheralId id = *d.id;
                if (rssi_changed || changed.count("Name")) events.emplace_back(d.adapter, DeviceUpdated{id});
                if (mfg_changed && !d.mfg.empty())
                    events.emplace_back(d.adapter, ManufacturerDataAdvertisement{id, d.mfg});
                if (changed.count("ServiceData") && !d.service_data.empty())
                    events.emplace_back(d.adapter, ServiceDataAdvertisement{id, d.service_data});
                if (changed.count("UUIDs") && !d.uuids.empty())
                    events.emplace_back(d.adapter, ServicesAdvertisement{id, d.uuids});
                if (d.connected != was_connected) {
                    if (d.connected) events.emplace_back(d.adapter, DeviceConnected{id});
                    else events.emplace_back(d.adapter, DeviceDisconnected{id});
                    // On a disconnect, the device's notification receivers are ended once the lock
                    // has been released.
                    link_down = !d.connected;
                    state_change = true;
                }
                if (d.resolved != was_resolved) state_change = true;
            } else if (iface == kAdapterIface) {
                auto it = adapters.find(path);
                if (it == adapters.end()) return;
                if (auto p = read<bool>(changed, "Powered")) {
                    it->second.powered = *p;
                    events.emplace_back(path, StateUpdate{*p ? AdapterState::PoweredOn
                                                             : AdapterState::PoweredOff});
                }
            } else if (iface == kCharIface) {
                auto it = chars.find(path);
                if (it == chars.end()) return;
                if (auto v = read<std::vector<std::uint8_t>>(changed, "Value")) {
                    // The device is the parent of the characteristic's service.
                    notification.emplace(parent_path(it->second.service),
                                         ValueNotification{it->second.uuid, std::move(*v)});
                }
            }
        }
        publish(events);
        if (notification) {
            std::shared_ptr<StreamSource<ValueNotification>> src;
            {
                std::lock_guard lock(mutex);
                auto it = notify_sources_.find(notification->first);
                if (it != notify_sources_.end()) src = it->second;
            }
            if (src) src->push(notification->second);
        }
        if (link_down) {
            std::shared_ptr<StreamSource<ValueNotification>> src;
            {
                std::lock_guard lock(mutex);
                auto it = notify_sources_.find(path);
                if (it != notify_sources_.end()) src = it->second;
            }
            if (src) src->end_current();
        }
        if (state_change) changes.push(path);
    }

    // Each event's adapter source is looked up under the lock and pushed to outside it. Events for
    // an adapter that nobody has asked events() for are dropped.
    void publish(const std::vector<std::pair<std::string, CentralEvent>>& events) {
        for (const auto& [adapter, event] : events) {
            std::shared_ptr<StreamSource<CentralEvent>> src;
            {
                std::lock_guard lock(mutex);
                auto it = event_sources_.find(adapter);
                if (it != event_sources_.end()) src = it->second;
            }
            if (src) src->push(event);
        }
    }

    std::shared_ptr<Loop> loop_;
    // The unique name that owns org.bluez, empty while nobody does (connection thread
    // only, after open()).
    std::string owner_;
    // Guards closed_ and in_flight_, separately from the cache mutex.
    std::mutex calls_mutex_;
    bool closed_ = false;
    // Weak references, so a finished call's state is freed without being removed here; track
    // prunes expired entries.
    std::vector<std::weak_ptr<CallState>> in_flight_;
    bool stopped_ = false;  // under `mutex`
    // Filled on demand by adapter_events and notifications, and emptied by stop.
    std::map<std::string, std::shared_ptr<StreamSource<CentralEvent>>> event_sources_;
    std::map<std::string, std::shared_ptr<StreamSource<ValueNotification>>> notify_sources_;
};

// ---- the views ---------------------------------------------------------------------------

class BluezPeripheral : public Peripheral {
public:
    // A view of one device path. It keeps only the path and id and reads everything else from the
    // core's cache, so a view made before the device is removed afterwards reports it as absent or
    // not connected.
    BluezPeripheral(std::shared_ptr<BusCore> core, std::string path, PeripheralId id)
        : core_(std::move(core)), path_(std::move(path)), id_(id) {}

    PeripheralId id() const override { return id_; }

    // Answers from the cache without bus traffic. A device no longer cached gives an empty
    // optional, not an error.
    asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override {
        std::lock_guard lock(core_->mutex);
        auto it = core_->devices.find(path_);
        if (it == core_->devices.end()) co_return std::optional<PeripheralProperties>{};
        const DeviceRec& d = it->second;
        PeripheralProperties p;
        p.address = d.address;
        p.local_name = d.name;
        p.rssi = d.rssi;
        p.manufacturer_data = d.mfg;
        p.service_data = d.service_data;
        p.services = d.uuids;
        co_return std::optional<PeripheralProperties>(std::move(p));
    }

    // Returns the cached Connected value, and false for a device that has left the cache.
    asio::awaitable<Result<bool>> is_connected() override {
        std::lock_guard lock(core_->mutex);
        auto it = core_->devices.find(path_);
        co_return it != core_->devices.end() && it->second.connected;
    }

    // Connect names its own path as the device, so a NoReply while the device is cached as not
    // connected is reported as a lost link.
    asio::awaitable<Status> connect() override {
        co_return co_await core_->call(path_, kDeviceIface, "Connect", ArgsFn{}, ReplyFn{}, path_);
    }

    // Disconnect names no device, so its NoReply is never reported as a lost link.
    asio::awaitable<Status> disconnect() override {
        co_return co_await core_->call(path_, kDeviceIface, "Disconnect", ArgsFn{}, ReplyFn{},
                                       std::string());
    }

    // Starts nothing on the bus; it waits for BlueZ to report ServicesResolved. It re-checks the
    // cache each time any device path arrives on changes, up to kResolveTimeout from the start. A
    // removed or disconnected device fails with a lost-link text, and the stream ending fails with
    // the closed text.
    asio::awaitable<Status> discover_services() override {
        // Subscribing before the first check means a change that lands between the check and the
        // wait is not missed.
        auto changes = core_->changes.subscribe();
        auto ex = co_await asio::this_coro::executor;
        const auto deadline = std::chrono::steady_clock::now() + kResolveTimeout;
        for (;;) {
            {
                std::lock_guard lock(core_->mutex);
                auto it = core_->devices.find(path_);
                if (it == core_->devices.end())
                    co_return tl::unexpected(error_text("org.freedesktop.DBus.Error.UnknownObject",
                                                        "Device removed", false));
                if (!it->second.connected)
                    co_return tl::unexpected(error_text("org.bluez.Error.NotConnected", "Not Connected"));
                if (it->second.resolved) co_return Status{};
            }
            // The deadline is fixed, so wake-ups for other devices' changes do not extend the 25
            // s.
            asio::steady_timer timer(ex, deadline);
            // The || operator races both waits and cancels the loser; index 1 means the timer
            // fired first.
            auto r = co_await (changes.next() || timer.async_wait(asio::use_awaitable));
            if (r.index() == 1)
                co_return tl::unexpected(std::string("org.bluez.Error.Failed: Service discovery timed out"));
            // An empty result from next() means the changes stream has closed, as stop() does.
            if (!std::get<0>(r))
                co_return tl::unexpected(std::string("org.bluez.Error.Failed: BlueZ connection closed"));
        }
    }

    // lower_bound on path_ + '/' starts at the first descendant in map order, and since
    // descendants sort together, the scan stops at the first key not under the device.
    // Characteristics whose service is not cached are left out.
    std::vector<Characteristic> characteristics() const override {
        std::vector<Characteristic> out;
        std::lock_guard lock(core_->mutex);
        for (auto it = core_->chars.lower_bound(path_ + "/"); it != core_->chars.end(); ++it) {
            if (!under(it->first, path_)) break;
            auto svc = core_->services.find(it->second.service);
            if (svc == core_->services.end()) continue;
            out.push_back(Characteristic{it->second.uuid, svc->second.uuid, it->second.props});
        }
        return out;
    }

    // StartNotify on the characteristic's object. Values then arrive as PropertiesChanged of Value
    // and reach the device's notification source.
    asio::awaitable<Status> subscribe(Characteristic c) override {
        auto path = char_path(c);
        if (!path) co_return tl::unexpected(path.error());
        co_return co_await core_->call(*path, kCharIface, "StartNotify", ArgsFn{}, ReplyFn{}, path_);
    }

    asio::awaitable<Status> unsubscribe(Characteristic c) override {
        auto path = char_path(c);
        if (!path) co_return tl::unexpected(path.error());
        co_return co_await core_->call(*path, kCharIface, "StopNotify", ArgsFn{}, ReplyFn{}, path_);
    }

    // Refuses a device that is not cached as connected. Otherwise it returns a receiver on the
    // device's shared source, which a disconnect ends and a device removal closes.
    asio::awaitable<Result<EventStream<ValueNotification>>> notifications() override {
        {
            std::lock_guard lock(core_->mutex);
            auto it = core_->devices.find(path_);
            if (it == core_->devices.end() || !it->second.connected)
                co_return tl::unexpected(error_text("org.bluez.Error.NotConnected", "Not Connected"));
        }
        co_return core_->notifications(path_)->subscribe();
    }

    asio::awaitable<Status> write(Characteristic c, Bytes value, WriteType type) override {
        auto path = char_path(c);
        if (!path) co_return tl::unexpected(path.error());
        // The WriteValue 'type' option: 'request' for a write with response, 'command' for one
        // without.
        const std::string kind = type == WriteType::WithResponse ? "request" : "command";
        ArgsFn args = [value = std::move(value), kind](sdbus::MethodCall& m) {
            std::map<std::string, sdbus::Variant> options{{"type", sdbus::Variant(kind)}};
            m << value << options;
        };
        co_return co_await core_->call(*path, kCharIface, "WriteValue", std::move(args), ReplyFn{}, path_);
    }

private:
    // Finds the object path of the child characteristic that matches both UUIDs. When none
    // matches, the error depends on the link: DoesNotExist while connected, and a lost-link
    // UnknownObject text otherwise.
    Result<std::string> char_path(const Characteristic& c) const {
        std::lock_guard lock(core_->mutex);
        for (auto it = core_->chars.lower_bound(path_ + "/"); it != core_->chars.end(); ++it) {
            if (!under(it->first, path_)) break;
            auto svc = core_->services.find(it->second.service);
            if (it->second.uuid == c.uuid && svc != core_->services.end() &&
                svc->second.uuid == c.service_uuid)
                return it->first;
        }
        auto dev = core_->devices.find(path_);
        const bool up = dev != core_->devices.end() && dev->second.connected;
        return tl::unexpected(error_text(up ? "org.bluez.Error.DoesNotExist"
                                            : "org.freedesktop.DBus.Error.UnknownObject",
                                         "Characteristic " + c.uuid.to_string() + " not found", up));
    }

    std::shared_ptr<BusCore> core_;
    std::string path_;
    PeripheralId id_;
};

class BluezAdapter : public Adapter {
public:
    BluezAdapter(std::shared_ptr<BusCore> core, std::string path)
        : core_(std::move(core)), path_(std::move(path)) {}

    // Built from the path's last segment and the cached address; '/org/bluez/hci0' with address
    // AA:BB gives 'hci0 (AA:BB)'.
    asio::awaitable<Result<std::string>> adapter_info() override {
        std::lock_guard lock(core_->mutex);
        auto it = core_->adapters.find(path_);
        if (it == core_->adapters.end())
            co_return tl::unexpected(std::string("org.freedesktop.DBus.Error.UnknownObject: Adapter removed"));
        auto name = path_.substr(path_.rfind('/') + 1);
        co_return name + " (" + it->second.address + ")";
    }

    asio::awaitable<Status> start_scan(ScanFilter filter) override {
        // Without DuplicateData BlueZ reports a device's advertisement once, and the
        // counters' day counts would never be seen to change.
        std::vector<std::string> uuids;
        for (const auto& u : filter.services) uuids.push_back(u.to_string());
        ArgsFn args = [uuids](sdbus::MethodCall& m) {
            std::map<std::string, sdbus::Variant> f{{"Transport", sdbus::Variant(std::string("le"))},
                                                    {"DuplicateData", sdbus::Variant(true)}};
            if (!uuids.empty()) f.emplace("UUIDs", sdbus::Variant(uuids));
            m << f;
        };
        // The filter is set first; if that fails, the scan attempt ends before StartDiscovery is
        // called.
        auto st = co_await core_->call(path_, kAdapterIface, "SetDiscoveryFilter", std::move(args),
                                       ReplyFn{}, std::string());
        if (!st) co_return st;
        st = co_await core_->call(path_, kAdapterIface, "StartDiscovery", ArgsFn{}, ReplyFn{},
                                  std::string());
        // A discovery this connection already runs is a scan in progress, not a failure.
        if (!st && st.error().starts_with("org.bluez.Error.InProgress")) co_return Status{};
        co_return st;
    }

    asio::awaitable<Status> stop_scan() override {
        co_return co_await core_->call(path_, kAdapterIface, "StopDiscovery", ArgsFn{}, ReplyFn{},
                                       std::string());
    }

    // An adapter missing from the cache is an error. Otherwise each call returns a new receiver on
    // the adapter's shared source.
    asio::awaitable<Result<EventStream<CentralEvent>>> events() override {
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->adapters.count(path_))
                co_return tl::unexpected(std::string("org.freedesktop.DBus.Error.UnknownObject: Adapter removed"));
        }
        co_return core_->adapter_events(path_)->subscribe();
    }

    // Lists the cached devices of this adapter that have an id; each call builds fresh views.
    asio::awaitable<Result<std::vector<std::shared_ptr<Peripheral>>>> peripherals() override {
        std::vector<std::shared_ptr<Peripheral>> out;
        std::lock_guard lock(core_->mutex);
        for (const auto& [path, d] : core_->devices)
            if (d.adapter == path_ && d.id) out.push_back(std::make_shared<BluezPeripheral>(core_, path, *d.id));
        co_return out;
    }

    // Linear search over all cached devices; an id not found on this adapter gives a DoesNotExist
    // text.
    asio::awaitable<Result<std::shared_ptr<Peripheral>>> peripheral(PeripheralId id) override {
        std::lock_guard lock(core_->mutex);
        for (const auto& [path, d] : core_->devices)
            if (d.adapter == path_ && d.id == id)
                co_return std::shared_ptr<Peripheral>(std::make_shared<BluezPeripheral>(core_, path, id));
        co_return tl::unexpected("org.bluez.Error.DoesNotExist: Device " + id.to_string() +
                                 " not known");
    }

private:
    std::shared_ptr<BusCore> core_;
    std::string path_;
};

class BluezManager : public Manager {
public:
    explicit BluezManager(std::shared_ptr<BusCore> core) : core_(std::move(core)) {}

    // One view per cached adapter path. Map order sorts the list by path, so the adapter check's
    // front() is the lowest path.
    asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
        std::vector<std::shared_ptr<Adapter>> out;
        std::lock_guard lock(core_->mutex);
        for (const auto& [path, _] : core_->adapters)
            out.push_back(std::make_shared<BluezAdapter>(core_, path));
        co_return out;
    }

private:
    std::shared_ptr<BusCore> core_;
};

// Creates one BusCore per manager and keeps weak references, so shutdown can stop each core that
// is still alive.
class BluezCentral : public Central {
public:
    asio::awaitable<Result<std::shared_ptr<Manager>>> create_manager() override {
        auto core = std::make_shared<BusCore>();
        Status opened;
        {
            // Opened under the lock, so a shutdown either finds the new thread or makes
            // the manager fail.
            std::lock_guard lock(mutex_);
            if (shut_down_) {
                opened = tl::unexpected(std::string(kClosedError));
            } else {
                opened = core->open();
                // Expired cores are pruned on each creation; a core whose open failed is listed
                // too.
                std::erase_if(cores_, [](const std::weak_ptr<BusCore>& w) { return w.expired(); });
                cores_.push_back(core);
            }
        }
        if (!opened) co_return tl::unexpected(opened.error());
        // The manager is returned only once the first full object tree is cached, so its first
        // adapters() call already lists what BlueZ reported.
        auto loaded = co_await core->load_objects();
        if (!loaded) co_return tl::unexpected(loaded.error());
        co_return std::shared_ptr<Manager>(std::make_shared<BluezManager>(core));
    }

    // After shutdown every new manager fails with kClosedError. Stopping each live core ends its
    // thread and streams and fails its pending calls.
    void shutdown() override {
        std::vector<std::weak_ptr<BusCore>> cores;
        {
            std::lock_guard lock(mutex_);
            shut_down_ = true;
            cores.swap(cores_);
        }
        for (auto& weak : cores)
            if (auto core = weak.lock()) core->stop();
    }

private:
    std::mutex mutex_;
    bool shut_down_ = false;
    std::vector<std::weak_ptr<BusCore>> cores_;
};

}  // namespace

// Each call returns an independent central with its own shutdown state and list of cores.
std::shared_ptr<Central> make_bluez_central() { return std::make_shared<BluezCentral>(); }

}  // namespace corvalt::ble::bluez
