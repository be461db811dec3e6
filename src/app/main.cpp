#include <cstring>

#include "app/app.h"

int main(int argc, char** argv) {
    // The only argument the application reads: WebKitWebDriver starts it with --automation.
    corvalt::RunOptions options;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    return corvalt::run(options);
}
