// Entry point of corvalt-test, the build that the end-to-end tests drive when they need a
// seam the shipped executable does not have. It reads its overrides from CORVALT_TEST_*
// environment variables; everything else is the application itself.
#include <cstdlib>
#include <cstring>

#include "app/app.h"

int main(int argc, char** argv) {
    corvalt::RunOptions options;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    options.test.emplace();
    return corvalt::run(options);
}
