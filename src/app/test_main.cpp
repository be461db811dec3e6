// Entry point of corvalt-test, the build that the end-to-end tests drive when they need a
// seam the shipped executable does not have. It reads its overrides from CORVALT_TEST_*
// environment variables; everything else is the application itself.
//
//   CORVALT_TEST_SAVE_DIR   the save dialogs answer, without showing a window, the file of
//                           the proposed name in this folder
//   CORVALT_TEST_DIAG_LOG   a file that receives every diagnostic line
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "app/app.h"
#include "core/diag.h"

namespace {

// CORVALT_TEST_DIAG_LOG: a file that receives every diagnostic line, one per line, so a
// test can wait for what the application noticed (a refused message, a refused download).
void write_diagnostics_to(const char* path) {
    std::shared_ptr<std::FILE> file(std::fopen(path, "a"), [](std::FILE* f) {
        if (f) std::fclose(f);
    });
    if (!file) return;
    corvalt::diag::set_sink([file](corvalt::diag::Level level, std::string_view text) {
        const char* name = level == corvalt::diag::Level::Warn   ? "WARN"
                           : level == corvalt::diag::Level::Info ? "INFO"
                                                                 : "DEBUG";
        std::fprintf(file.get(), "%s %.*s\n", name, static_cast<int>(text.size()), text.data());
        std::fflush(file.get());
    });
}

class AnsweringSaveDialog final : public corvalt::platform::SaveDialog {
  public:
    explicit AnsweringSaveDialog(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::optional<std::filesystem::path> ask(
        const corvalt::platform::SaveDialogRequest& request) override {
        return dir_ / std::filesystem::path(request.default_name).filename();
    }

  private:
    std::filesystem::path dir_;
};

}  // namespace

int main(int argc, char** argv) {
    corvalt::RunOptions options;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    options.test.emplace();
    if (const char* path = std::getenv("CORVALT_TEST_DIAG_LOG")) write_diagnostics_to(path);
    if (const char* dir = std::getenv("CORVALT_TEST_SAVE_DIR"); dir && *dir)
        options.test->save_dialog = std::make_shared<AnsweringSaveDialog>(dir);
    return corvalt::run(options);
}
