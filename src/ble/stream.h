// An awaitable stream of values pushed by another thread (the D-Bus loop, a fake's script).
// A receiver waits with next(); the stream ends when its source ends it, after the values
// already buffered, and next() then answers none. Waiting honours cancellation, so
// `stream.next() || timer` works and a value pushed after a cancelled wait is kept for the
// next one. (asio's own concurrent_channel refuses sends after a cancelled receive in the
// version we build against, which would silently drop advertisements.)
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace corvalt::ble {

namespace detail {

template <class T>
class StreamCore : public std::enable_shared_from_this<StreamCore<T>> {
public:
    explicit StreamCore(std::size_t capacity) : capacity_(capacity) {}

    // A suspended receiver. It is only told that a value or the end is there; it takes the
    // value itself once it runs, so a wait that loses a race (a timer, a cancellation)
    // leaves the value in the buffer for the next one.
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void complete(asio::error_code ec) = 0;
    };

    template <class Handler>
    struct WaiterImpl final : Waiter {
        WaiterImpl(Handler h, const asio::any_io_executor& fallback)
            : handler(std::move(h)),
              work(asio::prefer(asio::get_associated_executor(handler, fallback),
                                asio::execution::outstanding_work.tracked)) {}
        void complete(asio::error_code ec) override {
            auto ex = work;
            asio::post(ex, [h = std::move(handler), w = std::move(work), ec]() mutable {
                std::move(h)(ec);
            });
        }
        Handler handler;
        asio::any_io_executor work;
    };

    struct Cancel {
        std::weak_ptr<StreamCore> core;
        std::uint64_t id;
        void operator()(asio::cancellation_type_t type) {
            if (!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                          asio::cancellation_type::total)))
                return;
            if (auto c = core.lock()) c->cancel_waiter(id);
        }
    };

    // Completes a wait at once (a receiver without a source: it finds the stream ended).
    template <class Handler>
    static void finish_now(Handler handler) {
        WaiterImpl<Handler>(std::move(handler), asio::any_io_executor{}).complete({});
    }

    // Waits until a value is buffered or the stream has ended.
    template <class Handler>
    void wait(Handler handler, const asio::any_io_executor& fallback) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_ptr<Waiter> ready;
        {
            std::lock_guard lock(mutex_);
            if (!queue_.empty() || ended_) {
                ready = std::make_unique<WaiterImpl<Handler>>(std::move(handler), fallback);
            } else {
                // The slot belongs to the waiting operation, which may be over (and its slot
                // gone) as soon as another thread can wake it; so it is set up first.
                const std::uint64_t id = ++waiter_id_;
                if (slot.is_connected())
                    slot.template emplace<Cancel>(Cancel{this->weak_from_this(), id});
                waiter_ = std::make_unique<WaiterImpl<Handler>>(std::move(handler), fallback);
            }
        }
        if (ready) ready->complete({});
    }

    // False when the value was not taken (ended, receiver gone, or buffer full).
    bool push(const T& value, bool& dropped) {
        std::unique_ptr<Waiter> w;
        {
            std::lock_guard lock(mutex_);
            if (ended_ || gone_) return false;
            if (queue_.size() >= capacity_) {
                dropped = true;
                return false;
            }
            queue_.push_back(value);
            w = std::move(waiter_);
        }
        if (w) w->complete({});
        return true;
    }

    void end() {
        std::unique_ptr<Waiter> w;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            w = std::move(waiter_);
        }
        if (w) w->complete({});
    }

    void cancel_waiter(std::uint64_t id) {
        std::unique_ptr<Waiter> w;
        {
            std::lock_guard lock(mutex_);
            if (!waiter_ || waiter_id_ != id) return;
            w = std::move(waiter_);
        }
        w->complete(asio::error::operation_aborted);
    }

    std::optional<T> try_take() {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return std::nullopt;
        std::optional<T> v = std::move(queue_.front());
        queue_.pop_front();
        return v;
    }

    bool finished() {
        std::lock_guard lock(mutex_);
        return ended_ && queue_.empty();
    }

    // The receiver is gone: drop what is buffered and refuse more.
    void abandon() {
        std::unique_ptr<Waiter> w;
        {
            std::lock_guard lock(mutex_);
            gone_ = true;
            queue_.clear();
            w = std::move(waiter_);
        }
    }

    bool open() {
        std::lock_guard lock(mutex_);
        return !gone_ && !ended_;
    }

    bool has_waiter() {
        std::lock_guard lock(mutex_);
        return waiter_ != nullptr;
    }

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::deque<T> queue_;
    bool ended_ = false;
    bool gone_ = false;
    std::unique_ptr<Waiter> waiter_;
    std::uint64_t waiter_id_ = 0;
};

}  // namespace detail

// Outcome of a bounded wait: a value, the end of the stream (no value, not timed out), or
// the time running out.
template <class T>
struct TimedNext {
    std::optional<T> value;
    bool timed_out = false;
};

template <class T>
class EventStream {
public:
    EventStream() = default;
    explicit EventStream(std::shared_ptr<detail::StreamCore<T>> core) : core_(std::move(core)) {}
    EventStream(EventStream&& other) noexcept : core_(std::move(other.core_)) {}
    EventStream& operator=(EventStream&& other) noexcept {
        if (this != &other) {
            if (core_) core_->abandon();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;
    // Dropping the receiver tells the source to stop feeding it.
    ~EventStream() {
        if (core_) core_->abandon();
    }

    bool valid() const { return core_ != nullptr; }

    // The next value, or none once the source has ended. A cancelled wait throws
    // asio::system_error (operation aborted); values are never lost to it, also when the
    // value and the cancellation (a timer in `next() || timer`) arrive together.
    asio::awaitable<std::optional<T>> next() {
        for (;;) {
            if (auto v = try_next()) co_return v;
            if (finished()) co_return std::nullopt;
            co_await wait_ready();
            // Woken for a value while being cancelled: the caller no longer takes it, so
            // it stays buffered.
            asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none)
                throw asio::system_error(asio::error::operation_aborted);
        }
    }

    // The next value, waiting at most `timeout`. A value already buffered is taken without
    // arming a timer, which keeps a busy stream cheap to drain.
    asio::awaitable<TimedNext<T>> next_for(std::chrono::steady_clock::duration timeout) {
        using namespace asio::experimental::awaitable_operators;
        if (auto v = try_next()) co_return TimedNext<T>{std::move(v), false};
        if (finished()) co_return TimedNext<T>{};
        asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
        // Whichever side wins, a value that arrived meanwhile is in the buffer.
        (void)co_await (wait_ready() || timer.async_wait(asio::use_awaitable));
        if (auto v = try_next()) co_return TimedNext<T>{std::move(v), false};
        if (finished()) co_return TimedNext<T>{};
        co_return TimedNext<T>{std::nullopt, true};
    }

    // A value already waiting, without waiting.
    std::optional<T> try_next() { return core_ ? core_->try_take() : std::nullopt; }
    // True once the source has ended and every value was taken.
    bool finished() const { return !core_ || core_->finished(); }
    // A receiver is suspended in next(), waiting for a value or the end.
    bool waiting() const { return core_ && core_->has_waiter(); }

private:
    // Completes once a value is buffered or the stream has ended; takes nothing.
    asio::awaitable<void> wait_ready() {
        return asio::async_initiate<const asio::use_awaitable_t<>, void(asio::error_code)>(
            Initiation{core_}, asio::use_awaitable);
    }

    struct Initiation {
        std::shared_ptr<detail::StreamCore<T>> core;
        template <class Handler>
        void operator()(Handler handler) const {
            if (core) {
                core->wait(std::move(handler), asio::any_io_executor{});
            } else {
                detail::StreamCore<T>::finish_now(std::move(handler));
            }
        }
    };

    std::shared_ptr<detail::StreamCore<T>> core_;
};

// The producing side: fans every pushed value out to all open receivers. Thread-safe.
// A receiver whose buffer is full loses the value (counted in dropped()) rather than
// stalling the producer, which is typically the D-Bus thread.
template <class T>
class StreamSource {
public:
    explicit StreamSource(std::size_t buffer = 4096) : buffer_(buffer) {}
    StreamSource(const StreamSource&) = delete;
    StreamSource& operator=(const StreamSource&) = delete;
    ~StreamSource() { close(); }

    // A new receiver; values pushed from now on reach it. When the source has been closed,
    // the receiver ends at once.
    EventStream<T> subscribe(const asio::any_io_executor& = {}) {
        auto core = std::make_shared<detail::StreamCore<T>>(buffer_);
        std::lock_guard lock(mutex_);
        if (closed_) {
            core->end();
        } else {
            receivers_.push_back(core);
        }
        return EventStream<T>(std::move(core));
    }

    void push(const T& value) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        receivers_.erase(std::remove_if(receivers_.begin(), receivers_.end(),
                                        [&](const std::shared_ptr<detail::StreamCore<T>>& c) {
                                            bool dropped = false;
                                            bool taken = c->push(value, dropped);
                                            if (dropped) dropped_.fetch_add(1);
                                            return !taken && !dropped;
                                        }),
                         receivers_.end());
    }

    // Ends every receiver (after the values already buffered) and refuses new ones.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& c : receivers_) c->end();
        receivers_.clear();
    }

    // Ends the current receivers but keeps accepting new ones (a link that dropped and
    // may come back).
    void end_current() {
        std::lock_guard lock(mutex_);
        for (auto& c : receivers_) c->end();
        receivers_.clear();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::size_t receiver_count() const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (auto& c : receivers_)
            if (c->open()) ++n;
        return n;
    }
    std::size_t dropped() const { return dropped_.load(); }

private:
    std::size_t buffer_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::shared_ptr<detail::StreamCore<T>>> receivers_;
    std::atomic<std::size_t> dropped_{0};
};

}  // namespace corvalt::ble
