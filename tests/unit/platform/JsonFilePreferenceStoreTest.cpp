/*
 * Tests JsonFilePreferenceStore, which keeps typed string and boolean preferences in one JSON file
 * shared by several instances. The cases cover durable writes with mode 0600 and a per-instance
 * cache rechecked against the file after recheckSeconds on an injected clock. They also cover
 * keeping an unparseable file aside, concurrent writes from threads and processes, and removal at
 * start of temporaries left by an interrupted write, done only while the lock file is free.
 */
#include "platform_linux/JsonFilePreferenceStore.hpp"

#include "fakes/ManualClock.hpp"
#include "support/Files.hpp"
#include "support/TempDir.hpp"
#include "util/FileIO.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using tevorin::platform::linux_impl::JsonFilePreferenceStore;

namespace {

using tevorin::test_support::readFile;

TEST(JsonFilePreferenceStore, StoresTypedValuesDurablyWithPrivateMode) {
    tevorin::test_support::TempDir dir;
    const auto path = dir.file("config/tevorin/preferences.json");
    {
        JsonFilePreferenceStore store(path);
        // A store whose file does not exist yet reads the key as absent.
        EXPECT_FALSE(store.string("student.deviceID"));
        EXPECT_TRUE(store.setString("student.deviceID", "ABC"));
        EXPECT_TRUE(store.setBool("kiosk.lockPersisted", true));
        EXPECT_TRUE(store.setString("gone", "x"));
        EXPECT_TRUE(store.remove("gone"));
        // Wrong type reads as absent.
        EXPECT_FALSE(store.boolean("student.deviceID"));
        EXPECT_FALSE(store.string("kiosk.lockPersisted"));
    }
    JsonFilePreferenceStore reopened(path);
    EXPECT_EQ(reopened.string("student.deviceID"), "ABC");
    EXPECT_EQ(reopened.boolean("kiosk.lockPersisted"), true);
    EXPECT_FALSE(reopened.string("gone"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only owner read and write remain in the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Another instance's write shows once the recheck time has passed; an instance's own at once.
TEST(JsonFilePreferenceStore, SeesWritesOfAnotherInstance) {
    tevorin::test_support::TempDir dir;
    tevorin::platform::fake::ManualClock clock;
    JsonFilePreferenceStore a(dir.file("p.json"), clock);
    JsonFilePreferenceStore b(dir.file("p.json"), clock);
    a.setString("k", "1");
    // b sees a's earlier write without the clock moving.
    EXPECT_EQ(b.string("k"), "1");
    b.setString("k", "2");
    b.setString("other", "x");
    EXPECT_EQ(b.string("k"), "2");
    EXPECT_EQ(a.string("k"), "1") << "looked at the file again before the recheck time";
    clock.advance(JsonFilePreferenceStore::recheckSeconds);
    EXPECT_EQ(a.string("k"), "2");
    a.setString("mine", "y"); // read-modify-write keeps b's keys
    // a's write reread the file, so b's key other is now in a's view.
    EXPECT_EQ(a.string("other"), "x");
    clock.advance(JsonFilePreferenceStore::recheckSeconds);
    EXPECT_EQ(b.string("mine"), "y");
}

TEST(JsonFilePreferenceStore, CorruptFileIsKeptAsideNotLost) {
    tevorin::test_support::TempDir dir;
    const auto path = dir.file("p.json");
    { std::ofstream(path) << "{\"half\":"; }
    JsonFilePreferenceStore store(path);
    EXPECT_FALSE(store.string("half"));
    EXPECT_TRUE(store.setString("k", "v"));
    EXPECT_EQ(store.string("k"), "v");
    // The unparseable text is kept byte for byte in the .corrupt file beside the new one.
    EXPECT_EQ(readFile(path + ".corrupt"), "{\"half\":");
}

TEST(JsonFilePreferenceStore, ConcurrentThreadsAndProcessesLoseNoWrite) {
    tevorin::test_support::TempDir dir;
    const auto path = dir.file("p.json");
    constexpr int kProcesses = 2;
    constexpr int kThreads = 3;
    constexpr int kWrites = 40;
    std::vector<pid_t> children;
    // Each child process opens its own store and runs three writer threads. Every key is unique,
    // so the final file must hold 2 × 3 × 40 = 240 keys.
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            JsonFilePreferenceStore store(path);
            std::vector<std::thread> threads;
            bool ok = true;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kWrites; ++i) {
                        const auto key = "p" + std::to_string(p) + ".t" + std::to_string(t) + "." + std::to_string(i);
                        if (!store.setString(key, key)) ok = false;
                        // Every read in between sees a whole, parseable file.
                        if (store.string(key) != key) ok = false;
                    }
                });
            }
            // _exit ends the child after its threads finish, skipping exit handlers and inherited
            // stdio buffers. The status reports whether every write and read-back succeeded.
            for (auto& thread : threads)
                thread.join();
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    boost::system::error_code ec;
    auto value = boost::json::parse(readFile(path), ec);
    ASSERT_FALSE(ec);
    // One key per write shows that no write was lost to a concurrent read-modify-write.
    EXPECT_EQ(value.as_object().size(), static_cast<std::size_t>(kProcesses * kThreads * kWrites));
}

// What a writer killed between its temporary and the rename leaves behind goes at the next start;
// nothing else in the folder does, and a link is never followed.
TEST(JsonFilePreferenceStore, StartRemovesOnlyLeftoverTemporaries) {
    tevorin::test_support::TempDir dir;
    const auto path = dir.file("preferences.json");
    std::ofstream(path) << R"({"kept":"yes"})";
    const auto outside = dir.file("outside.txt");
    std::ofstream(outside) << "not ours to remove";
    // A leftover is the file name plus .tmp. and exactly six letters or digits.
    const std::vector<std::string> leftovers{"preferences.json.tmp.a1B2c3", "preferences.json.tmp.ZZZZZZ"};
    const std::vector<std::string> others{"preferences.json.tmp.a1B2c",  "preferences.json.tmp.a1B2c3d",
                                          "preferences.json.tmp.a1-2c3", "preferences.jsonXtmp.a1B2c3",
                                          "other.json.tmp.a1B2c3",       "preferences.json.corrupt"};
    for (const auto& name : leftovers)
        std::ofstream(dir.file(name)) << "{";
    for (const auto& name : others)
        std::ofstream(dir.file(name)) << "{";
    // A link and a directory match the name pattern but must stay, and the link's target must not
    // be touched.
    ASSERT_EQ(::symlink(outside.c_str(), dir.file("preferences.json.tmp.Link01").c_str()), 0);
    std::filesystem::create_directory(dir.file("preferences.json.tmp.Dir001"));

    {
        // A writer in another process holds the lock: its temporary may be live, so none is touched.
        tevorin::util::UniqueFd lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        // flock locks on separate opens of a file conflict even within one process, so the store
        // sees this lock as held by another writer.
        ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
        // Construction still returns while the lock is held rather than waiting for it.
        JsonFilePreferenceStore busy(path);
        for (const auto& name : leftovers)
            EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
    }

    // With the lock free, start removes both leftovers and nothing else.
    JsonFilePreferenceStore store(path);
    for (const auto& name : leftovers)
        EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
    for (const auto& name : others)
        EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("preferences.json.tmp.Link01")));
    EXPECT_EQ(readFile(outside), "not ours to remove");
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("preferences.json.tmp.Dir001")));
    // The cleanup leaves the real preferences file readable.
    EXPECT_EQ(store.string("kept"), "yes");
}

} // namespace
