// Entry point of corvalt-test, the build that the end-to-end tests drive when they need a
// seam the shipped executable does not have. It reads its overrides from CORVALT_TEST_*
// environment variables; everything else is the application itself.
//
//   CORVALT_TEST_SAVE_DIR   the save dialogs answer, without showing a window, the file of
//                           the proposed name in this folder
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "app/app.h"

namespace {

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
    if (const char* dir = std::getenv("CORVALT_TEST_SAVE_DIR"); dir && *dir)
        options.test->save_dialog = std::make_shared<AnsweringSaveDialog>(dir);
    return corvalt::run(options);
}
