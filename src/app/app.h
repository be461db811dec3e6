// Process start-up: `run` builds the application (managed states, dispatcher, window
// configuration) and hands the main thread to the host's event loop; `setup_app` brings
// up the log, the databases and the Bluetooth states once the loop is ready.
#pragma once

#include <memory>
#include <optional>

#include "platform/save_dialog.h"

namespace corvalt {

// Seams that only the end-to-end test build (corvalt-test, see test_main.cpp) fills in.
// The shipped executable never sets them: nothing a user can pass on the command line or
// in the environment reaches this structure.
struct TestOverrides {
    // Answers the save dialogs of the exports in place of the window's own.
    std::shared_ptr<platform::SaveDialog> save_dialog;
};

struct RunOptions {
    bool automation = false;  // let WebKitWebDriver drive the window (end-to-end tests)
    std::optional<TestOverrides> test;
};

// Returns the process exit code.
int run(const RunOptions& options);

}  // namespace corvalt
