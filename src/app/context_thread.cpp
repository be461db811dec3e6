/*
 * Runs a function to completion on a new thread with the requested stack size while the caller
 * blocks in the join, and reports whether the thread could be started and whether the function
 * threw.
 */
#include "app/context_thread.h"

#include <pthread.h>

namespace corvalt {
namespace {
struct Job {
    const std::function<void()>* fn;
    bool failed = false;
};

void* trampoline(void* p) {
    // The job lives on the caller's stack and stays valid because the caller joins before
    // returning; any exception is caught here and becomes Failed.
    auto* job = static_cast<Job*>(p);
    try {
        (*job->fn)();
    } catch (...) {
        job->failed = true;
    }
    return nullptr;
}
}  // namespace

ContextThreadResult run_on_sized_thread(std::size_t stack_bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return ContextThreadResult::NoThread;
    Job job{&fn};
    pthread_t thread;
    bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                   pthread_create(&thread, &attr, &trampoline, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return ContextThreadResult::NoThread;
    pthread_setname_np(thread, "gen-context");
    pthread_join(thread, nullptr);
    return job.failed ? ContextThreadResult::Failed : ContextThreadResult::Done;
}

}  // namespace corvalt
