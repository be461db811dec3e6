// A value behind a mutex that remembers when a holder ended abnormally (an exception
// unwound through the lock). Every later lock() then answers the poisoned-lock text
// instead of handing out a value that may be half-changed.
#pragma once

#include <tl/expected.hpp>

#include <atomic>
#include <exception>
#include <mutex>
#include <string>

namespace corvalt {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
public:
    template <class... A>
    explicit Guarded(A&&... a) : value_(std::forward<A>(a)...) {}

    class Lock {
    public:
        Lock(Lock&& other) noexcept
            : owner_(other.owner_), lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {
            other.owner_ = nullptr;
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        friend class Guarded;
        explicit Lock(Guarded& g)
            : owner_(&g), lock_(g.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    tl::expected<Lock, std::string> lock() {
        Lock l(*this);
        if (poisoned_) return tl::unexpected(std::string(kPoisonedLockText));
        return l;
    }

    bool poisoned() const { return poisoned_; }
    // For tests of the poisoned paths.
    void poison() { poisoned_ = true; }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace corvalt
