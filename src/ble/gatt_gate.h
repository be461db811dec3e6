// Asynchronous waiting primitives of the BLE service: the GATT gate (a FIFO mutex that a
// coroutine waits for without holding a thread) and the completion signal that a prewarm
// fires when it ends. Both are safe to use from any thread of the runtime; a waiter is
// resumed on its own executor, never inside the caller of unlock()/fire().
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace corvalt::ble {

namespace detail {

// A suspended coroutine waiting for a wake-up; completing posts its continuation.
struct Wakeable {
    virtual ~Wakeable() = default;
    virtual void wake(asio::error_code ec) = 0;
};

template <class Handler>
struct WakeableImpl final : Wakeable {
    explicit WakeableImpl(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler, asio::any_io_executor{}),
                            asio::execution::outstanding_work.tracked)) {}
    void wake(asio::error_code ec) override {
        auto ex = work;
        asio::post(
            ex, [h = std::move(handler), w = std::move(work), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
    asio::any_io_executor work;
};

}  // namespace detail

class GattGate;

// Ownership of the gate; unlocks when dropped (also when an exception unwinds it).
class GateGuard {
  public:
    GateGuard() = default;
    explicit GateGuard(std::shared_ptr<GattGate> gate) : gate_(std::move(gate)) {}
    GateGuard(GateGuard&& other) noexcept : gate_(std::move(other.gate_)) {}
    GateGuard& operator=(GateGuard&& other) noexcept {
        if (this != &other) {
            unlock();
            gate_ = std::move(other.gate_);
        }
        return *this;
    }
    GateGuard(const GateGuard&) = delete;
    GateGuard& operator=(const GateGuard&) = delete;
    ~GateGuard() { unlock(); }

    bool owns() const { return gate_ != nullptr; }
    void unlock();

  private:
    std::shared_ptr<GattGate> gate_;
};

// One GATT session at a time. Waiters are admitted strictly in the order they asked, so a
// device command queued behind the worker is not overtaken by the worker's next attempt.
// Waiting has no time-out; a task that holds the gate gives it back on every path through
// its guard.
class GattGate : public std::enable_shared_from_this<GattGate> {
  public:
    static std::shared_ptr<GattGate> create() { return std::make_shared<GattGate>(); }

    asio::awaitable<GateGuard> lock() {
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(asio::error_code)>(
            Initiation{this}, asio::use_awaitable);
        co_return GateGuard(shared_from_this());
    }

    // Takes the gate only when it is free at once.
    GateGuard try_lock() {
        std::lock_guard lock(mutex_);
        if (locked_) return {};
        locked_ = true;
        return GateGuard(shared_from_this());
    }

    bool locked() const {
        std::lock_guard lock(mutex_);
        return locked_;
    }
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

  private:
    friend class GateGuard;

    struct Initiation {
        GattGate* gate;
        template <class Handler>
        void operator()(Handler handler) const {
            auto w = std::make_unique<detail::WakeableImpl<Handler>>(std::move(handler));
            {
                std::lock_guard lock(gate->mutex_);
                if (gate->locked_) {
                    gate->waiters_.push_back(std::move(w));
                    return;
                }
                gate->locked_ = true;
            }
            w->wake({});
        }
    };

    // Hands the gate straight to the oldest waiter, so no newcomer can slip in between.
    void unlock() {
        std::unique_ptr<detail::Wakeable> next;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next->wake({});
    }

    mutable std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::unique_ptr<detail::Wakeable>> waiters_;
};

inline void GateGuard::unlock() {
    if (auto gate = std::move(gate_)) gate->unlock();
}

// Fires once; every task waiting at that moment is woken, and a wait that starts after the
// firing ends at once. A wait can be cancelled (a time-out around it), which leaves the
// signal untouched.
class CompletionSignal : public std::enable_shared_from_this<CompletionSignal> {
  public:
    static std::shared_ptr<CompletionSignal> create() {
        return std::make_shared<CompletionSignal>();
    }

    // Throws asio::system_error (operation aborted) when the wait is cancelled.
    asio::awaitable<void> wait() {
        return asio::async_initiate<const asio::use_awaitable_t<>, void(asio::error_code)>(
            Initiation{shared_from_this()}, asio::use_awaitable);
    }

    void fire() {
        std::vector<std::unique_ptr<detail::Wakeable>> woken;
        {
            std::lock_guard lock(mutex_);
            if (fired_) return;
            fired_ = true;
            for (auto& [id, w] : waiters_) woken.push_back(std::move(w));
            waiters_.clear();
        }
        for (auto& w : woken) w->wake({});
    }

    bool fired() const {
        std::lock_guard lock(mutex_);
        return fired_;
    }
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

  private:
    struct Cancel {
        std::weak_ptr<CompletionSignal> signal;
        std::uint64_t id;
        void operator()(asio::cancellation_type_t type) {
            if (!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                          asio::cancellation_type::total)))
                return;
            if (auto s = signal.lock()) s->cancel(id);
        }
    };

    struct Initiation {
        std::shared_ptr<CompletionSignal> signal;
        template <class Handler>
        void operator()(Handler handler) const {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto w = std::make_unique<detail::WakeableImpl<Handler>>(std::move(handler));
            {
                std::lock_guard lock(signal->mutex_);
                if (!signal->fired_) {
                    // The slot belongs to the waiting operation, which may be over (and its
                    // slot gone) as soon as fire() can wake it; so it is set up first.
                    const std::uint64_t id = ++signal->next_id_;
                    if (slot.is_connected())
                        slot.template emplace<Cancel>(Cancel{signal, id});
                    signal->waiters_.emplace_back(id, std::move(w));
                }
            }
            if (w) w->wake({});
        }
    };

    void cancel(std::uint64_t id) {
        std::unique_ptr<detail::Wakeable> w;
        {
            std::lock_guard lock(mutex_);
            for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
                if (it->first == id) {
                    w = std::move(it->second);
                    waiters_.erase(it);
                    break;
                }
            }
        }
        if (w) w->wake(asio::error::operation_aborted);
    }

    mutable std::mutex mutex_;
    bool fired_ = false;
    std::uint64_t next_id_ = 0;
    std::vector<std::pair<std::uint64_t, std::unique_ptr<detail::Wakeable>>> waiters_;
};

}  // namespace corvalt::ble
