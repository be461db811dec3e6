// exit_app: the interface calls it after launching an installer or when a mandatory update
// is declined. It gives the page a moment to settle, then closes the main window the way
// the user would, which ends the application.
#pragma once

#include <chrono>
#include <memory>

#include "core/dispatcher.h"
#include "platform/host.h"

namespace corvalt::app_update {

// How long exit_app lets the page settle before it closes the window.
inline constexpr std::chrono::milliseconds kExitAppDelay{250};

// The host must outlive every task of the runtime.
void register_exit_command(Dispatcher& dispatcher, platform::Host& host,
                           std::chrono::milliseconds delay = kExitAppDelay);

}  // namespace corvalt::app_update
