#include "device/FileWipeManager.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using tevorin::device::FileWipeManager;
namespace fs = std::filesystem;

namespace {

class FileWipeManagerTest : public ::testing::Test {
protected:
    fs::path home() const { return temp.path() / "home"; }
    std::string userDirs() const { return temp.file("user-dirs.dirs"); }
    void touch(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "data";
    }
    std::size_t count(const fs::path& dir) const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }

    tevorin::test_support::TempDir temp;
};

TEST_F(FileWipeManagerTest, EmptyFoldersReportZero) {
    fs::create_directories(home() / "Documents");
    fs::create_directories(home() / "Downloads");
    EXPECT_EQ(FileWipeManager(home(), userDirs()).wipeUserFolders(),
              "Documents：刪除 0 項 | Downloads：刪除 0 項 | 清空完成：共刪除 0 項");
}

TEST_F(FileWipeManagerTest, RemovesHiddenFilesAndTreesButKeepsTheFolders) {
    touch(home() / "Documents/.hidden");
    touch(home() / "Documents/report.txt");
    touch(home() / "Documents/project/src/.git/config");
    touch(home() / "Downloads/.partial");
    touch(home() / "keep.txt");
    EXPECT_EQ(FileWipeManager(home(), userDirs()).wipeUserFolders(),
              "Documents：刪除 3 項 | Downloads：刪除 1 項 | 清空完成：共刪除 4 項");
    EXPECT_TRUE(fs::is_directory(home() / "Documents"));
    EXPECT_TRUE(fs::is_directory(home() / "Downloads"));
    EXPECT_EQ(count(home() / "Documents"), 0u);
    EXPECT_EQ(count(home() / "Downloads"), 0u);
    EXPECT_TRUE(fs::exists(home() / "keep.txt"));
}

TEST_F(FileWipeManagerTest, MissingFolderIsReportedAndSkipped) {
    touch(home() / "Documents/a");
    touch(home() / "Documents/b");
    EXPECT_EQ(FileWipeManager(home(), userDirs()).wipeUserFolders(),
              "Documents：刪除 2 項 | Downloads：無法讀取（可能不存在或無權限） | 清空完成：共刪除 2 項");
}

TEST_F(FileWipeManagerTest, SymbolicLinksAreRemovedAsLinksAndTheirTargetsSurvive) {
    touch(temp.path() / "outside/precious.txt");
    touch(temp.path() / "outside/tree/deep.txt");
    fs::create_directories(home() / "Documents/nested");
    fs::create_directories(home() / "Downloads");
    fs::create_directory_symlink(temp.path() / "outside", home() / "Downloads/link-to-dir");
    fs::create_symlink(temp.path() / "outside/precious.txt", home() / "Downloads/link-to-file");
    fs::create_directory_symlink(temp.path() / "outside/tree", home() / "Documents/nested/inner-link");
    fs::create_symlink(temp.path() / "nowhere", home() / "Downloads/dangling");

    EXPECT_EQ(FileWipeManager(home(), userDirs()).wipeUserFolders(),
              "Documents：刪除 1 項 | Downloads：刪除 3 項 | 清空完成：共刪除 4 項");
    EXPECT_TRUE(fs::exists(temp.path() / "outside/precious.txt"));
    EXPECT_TRUE(fs::exists(temp.path() / "outside/tree/deep.txt"));
    EXPECT_EQ(count(home() / "Downloads"), 0u);
}

TEST_F(FileWipeManagerTest, AnEntryThatCannotBeRemovedIsNamedAndCounted) {
    touch(home() / "Documents/a");
    touch(home() / "Downloads/locked.pdf");
    touch(home() / "Downloads/free.zip");
    // Tests run as root, which permissions cannot stop: the failure is injected instead.
    auto remover = [](int folderFd, const std::string& name) -> std::optional<std::string> {
        if (name == "locked.pdf") return std::string("Operation not permitted");
        return FileWipeManager::removeEntry(folderFd, name);
    };
    EXPECT_EQ(FileWipeManager(home(), userDirs(), remover).wipeUserFolders(),
              "Documents：刪除 1 項 | 刪除失敗：locked.pdf（Operation not permitted） | "
              "Downloads：刪除 1 項，失敗 1 項 | 清空完成：共刪除 2 項，1 項失敗（詳見日誌）");
    EXPECT_TRUE(fs::exists(home() / "Downloads/locked.pdf"));
    EXPECT_FALSE(fs::exists(home() / "Downloads/free.zip"));
}

TEST_F(FileWipeManagerTest, RealRemovalFailureCarriesTheSystemDescription) {
    // A file swapped in for a folder between listing and removal: removal of a vanished entry fails.
    touch(home() / "Documents/gone");
    auto remover = [](int folderFd, const std::string& name) {
        unlinkat(folderFd, name.c_str(), 0);
        return FileWipeManager::removeEntry(folderFd, name);
    };
    EXPECT_EQ(FileWipeManager(home(), userDirs(), remover).wipeUserFolders(),
              "刪除失敗：gone（No such file or directory） | Documents：刪除 0 項，失敗 1 項 | "
              "Downloads：無法讀取（可能不存在或無權限） | 清空完成：共刪除 0 項，1 項失敗（詳見日誌）");
}

TEST_F(FileWipeManagerTest, UserDirsFileIsHonouredOnlyInsideHome) {
    struct Case {
        std::string line;
        std::string expectedDocuments;
    };
    const std::string h = home().string();
    const Case cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"", h + "/Dokumente"},
        {"XDG_DOCUMENTS_DIR=\"" + h + "/Absolute/\"", h + "/Absolute"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/\"", h + "/Documents"},      // disabled
        {"XDG_DOCUMENTS_DIR=\"$HOME\"", h + "/Documents"},       // the home folder itself
        {"XDG_DOCUMENTS_DIR=\"/\"", h + "/Documents"},           // outside home
        {"XDG_DOCUMENTS_DIR=\"$HOME/../x\"", h + "/Documents"},  // escapes home
        {"XDG_DOCUMENTS_DIR=\"$HOME/$(rm)\"", h + "/Documents"}, // shell syntax is not evaluated
        {"XDG_DOCUMENTS_DIR=relative", h + "/Documents"},
        {"# XDG_DOCUMENTS_DIR=\"$HOME/Commented\"", h + "/Documents"},
    };
    for (const auto& c : cases) {
        std::ofstream(userDirs()) << "# written by xdg-user-dirs-update\n"
                                  << c.line << "\nXDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\n";
        const auto targets = FileWipeManager(h, userDirs()).targets();
        ASSERT_EQ(targets.size(), 2u);
        EXPECT_EQ(targets[0].label, "Documents");
        EXPECT_EQ(targets[0].path, c.expectedDocuments) << c.line;
        EXPECT_EQ(targets[1].label, "Downloads");
        EXPECT_EQ(targets[1].path, h + "/Herunterladen");
    }
}

TEST_F(FileWipeManagerTest, ConfiguredFoldersAreTheOnesEmptied) {
    std::ofstream(userDirs()) << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    touch(home() / "Dokumente/x");
    touch(home() / "Documents/untouched");
    fs::create_directories(home() / "Downloads");
    EXPECT_EQ(FileWipeManager(home(), userDirs()).wipeUserFolders(),
              "Documents：刪除 1 項 | Downloads：刪除 0 項 | 清空完成：共刪除 1 項");
    EXPECT_TRUE(fs::exists(home() / "Documents/untouched"));
}

} // namespace
