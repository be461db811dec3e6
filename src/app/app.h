// Process start-up: `run` builds the application (managed states, dispatcher, window
// configuration) and hands the main thread to the host's event loop; `setup_app` brings
// up the log, the databases and the Bluetooth states once the loop is ready.
#pragma once

namespace corvalt {

struct RunOptions {
    bool automation = false;  // let WebKitWebDriver drive the window (end-to-end tests)
};

// Returns the process exit code.
int run(const RunOptions& options);

}  // namespace corvalt
