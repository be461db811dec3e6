// Runs a function on a thread with a stack of the given size and waits for it.
#pragma once

#include <cstddef>
#include <functional>

namespace corvalt {

enum class ContextThreadResult { Done, Failed, NoThread };

// Done when fn returned, Failed when it threw, NoThread when the thread could not start.
ContextThreadResult run_on_sized_thread(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace corvalt
