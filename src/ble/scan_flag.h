// ScanRunningFlag: whether a collection run is active, plus the run's generation.
//
// A stop followed quickly by a start would otherwise let the old run's scan task and
// worker carry on inside the new run (they look at the flag only now and then), and the
// old task, when it finally ends, would clear the flag the new run had just set. Each
// start therefore takes a new generation; a task of an older generation sees itself as
// stopped and ends, and its final clear only applies while its own generation is current.
// Bit 0 of the state is the flag, the bits above it the generation, so every transition
// is one atomic step.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "ble/gatt_gate.h"

namespace corvalt::ble {

class ScanRunningFlag {
  public:
    static std::shared_ptr<ScanRunningFlag> create() { return std::make_shared<ScanRunningFlag>(); }

    bool running() const { return state_.load() & 1u; }
    std::uint64_t generation() const { return state_.load() >> 1; }

    // Sets the flag from false to true; the new run's generation, or none when it was
    // already set.
    std::optional<std::uint64_t> try_start() {
        std::uint64_t s = state_.load();
        for (;;) {
            if (s & 1u) return std::nullopt;
            const std::uint64_t gen = (s >> 1) + 1;
            if (state_.compare_exchange_weak(s, (gen << 1) | 1u)) return gen;
        }
    }

    // Clears the flag; true when it was set.
    bool stop() {
        std::uint64_t s = state_.load();
        for (;;) {
            if (!(s & 1u)) return false;
            if (state_.compare_exchange_weak(s, s & ~std::uint64_t{1})) return true;
        }
    }

    // True while the run of this generation is the active one.
    bool is_current(std::uint64_t gen) const {
        const std::uint64_t s = state_.load();
        return (s & 1u) && (s >> 1) == gen;
    }

    // The end of a run's scan task: clears the flag only while that run is still the
    // current one, so an old task never ends a newer run. True when it cleared it, that
    // is when the run ended by itself rather than by a stop.
    bool finish(std::uint64_t gen) {
        std::uint64_t s = state_.load();
        for (;;) {
            if ((s >> 1) != gen || !(s & 1u)) return false;
            if (state_.compare_exchange_weak(s, s & ~std::uint64_t{1})) return true;
        }
    }

    // The scan task of a new run waits for the previous run's task to end before it
    // brings the adapter up, so the old loop's stop of scanning cannot hit the new run.
    std::shared_ptr<CompletionSignal> exchange_task_done(std::shared_ptr<CompletionSignal> next) {
        std::lock_guard lock(mutex_);
        std::swap(task_done_, next);
        return next;
    }

    // Fires when the scan task of the latest run has ended; none before the first run.
    std::shared_ptr<CompletionSignal> last_task_done() const {
        std::lock_guard lock(mutex_);
        return task_done_;
    }

  private:
    std::atomic<std::uint64_t> state_{0};
    mutable std::mutex mutex_;
    std::shared_ptr<CompletionSignal> task_done_;
};

using ScanRunningFlagPtr = std::shared_ptr<ScanRunningFlag>;

}  // namespace corvalt::ble
