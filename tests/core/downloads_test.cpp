/*
 * Checks two download rules: which blob addresses count as the application's own, and how a save
 * path is built from a page-suggested name inside a fixed folder without overwriting anything. A
 * fixture makes a fresh temporary folder for each test and removes it afterwards. Its target
 * helper asserts that every chosen path lies directly in that folder.
 */
#include "platform/downloads.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

namespace corvalt::platform {
namespace {

namespace fs = std::filesystem;

TEST(Downloads, OnlyABlobOfTheApplicationsOwnOriginIsAccepted) {
    struct Case {
        const char* uri;
        bool accepted;
    };
    const Case cases[] = {
        {"blob:corvalt://localhost/6a137b47-02d6-4211-84e2-19b0803eb22c", true},
        {"blob:null/e9bafd07-21f1-4b8e-8562-1862e24eded1", false},  // data: and sandboxed frames
        {"blob:https://shop.example/6a137b47", false},              // a remote frame
        {"blob:corvalt://localhost.evil/6a137b47", false},
        {"blob:corvalt://localhost/", false},
        {"data:application/octet-stream,EVIL", false},
        {"corvalt://localhost/favicon.svg", false},
        {"https://example.com/file.csv", false},
        {"BLOB:corvalt://localhost/6a137b47", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_own_blob_address(c.uri, "corvalt"), c.accepted) << c.uri;
}

class DownloadTarget : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "corvalt-downloads-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place and creates the folder, so each test starts in its
        // own empty folder.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    void touch(const std::string& name) { std::ofstream(dir_ / name) << "old"; }
    std::string target(const std::string& suggested) {
        auto path = download_target(dir_, suggested);
        // Catches a suggestion that would escape the folder.
        EXPECT_EQ(path.parent_path(), dir_) << path;
        return path.filename().string();
    }

    fs::path dir_;
};

TEST_F(DownloadTarget, KeepsOnlyTheBaseNameOfWhatThePageSuggests) {
    struct Case {
        const char* suggested;
        const char* saved;
    };
    const Case cases[] = {
        {"ble-collector-export_day_ui_2025-03-01_0930.csv", "ble-collector-export_day_ui_2025-03-01_0930.csv"},
        {"../../.config/autostart/evil.desktop", "evil.desktop"},
        {"/etc/passwd", "passwd"},
        {"folder/", "download"},
        {"..", "download"},
        {".", "download"},
        {"", "download"},
    };
    // Every directory part is dropped, and a name that leaves no usable base, such as empty, "."
    // or "..", becomes "download".
    for (const auto& c : cases) EXPECT_EQ(target(c.suggested), c.saved) << c.suggested;
}

TEST_F(DownloadTarget, NeverChoosesAnExistingNameNorALinkOfThatName) {
    touch("report.csv");
    // A taken name gets " (1)" inserted before its extension.
    EXPECT_EQ(target("report.csv"), "report (1).csv");
    touch("report (1).csv");
    // A link that points nowhere is taken too: writing to it would create its target.
    fs::create_symlink(dir_ / "elsewhere" / "x.csv", dir_ / "report (2).csv");
    // Numbering skips every taken number, here 1 for the file and 2 for the dangling link.
    EXPECT_EQ(target("report.csv"), "report (3).csv");
    touch("notes");
    // A name without an extension gets the suffix at its end.
    EXPECT_EQ(target("notes"), "notes (1)");
    fs::create_directory(dir_ / "data.csv");
    // A directory of that name also counts as taken.
    EXPECT_EQ(target("data.csv"), "data (1).csv");
    // Nothing that was there has changed.
    std::ifstream in(dir_ / "report.csv");
    std::string content;
    in >> content;
    EXPECT_EQ(content, "old");
}

}  // namespace
}  // namespace corvalt::platform
