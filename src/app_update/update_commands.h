// The update feature's commands: fetch_remote_update_config and download_update_installer
// run as tasks on the runtime, launch_update_installer on the main thread. (exit_app is
// registered on its own, see exit_app.h.)
#pragma once

#include <memory>

#include "app_update/settings.h"
#include "core/dispatcher.h"
#include "core/events.h"
#include "platform/launcher.h"

namespace corvalt::app_update {

// events must outlive every task of the runtime.
void register_update_commands(Dispatcher& dispatcher, EventSink& events,
                              std::shared_ptr<platform::Launcher> launcher,
                              UpdateSettings settings);

}  // namespace corvalt::app_update
