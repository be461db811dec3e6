/*
 * Keeps at most one sink behind a mutex. write copies the shared pointer under the lock and calls
 * the sink outside it, so a sink replaced in the meantime stays alive until that call ends.
 */
#include "core/diag.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace corvalt::diag {
namespace {
std::mutex g_mutex;
std::shared_ptr<Sink> g_sink;
// Lets has_sink answer without the lock, so the format helpers skip formatting when no sink is
// installed.
std::atomic<bool> g_has_sink{false};
}  // namespace

void set_sink(Sink sink) {
    std::lock_guard lock(g_mutex);
    g_sink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
    g_has_sink = static_cast<bool>(g_sink);
}

bool has_sink() { return g_has_sink.load(std::memory_order_relaxed); }

void write(Level level, std::string_view text) {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(g_mutex);
        sink = g_sink;
    }
    if (sink) (*sink)(level, text);
}

}  // namespace corvalt::diag
