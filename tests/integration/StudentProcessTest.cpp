#include "support/ChildProcess.hpp"
#include "support/Files.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace std::chrono_literals;
using tevorin::test_support::ChildProcess;
using tevorin::test_support::TempDir;

namespace {

using tevorin::test_support::readFile;

class StudentProcess : public ::testing::Test {
protected:
    std::vector<std::string> env() const {
        return {"XDG_STATE_HOME=" + dir.file("state"), "XDG_CONFIG_HOME=" + dir.file("config")};
    }
    TempDir dir;
};

TEST_F(StudentProcess, HeadlessStartLogsAndStopsCleanlyOnSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        ChildProcess student({TEVORIN_STUDENT_BINARY, "--headless", "--student-name", "Alice"}, env());
        auto line = student.readLine(10s);
        ASSERT_TRUE(line) << "no start line";
        EXPECT_NE(line->find("Alice"), std::string::npos) << *line;
        EXPECT_NE(line->find("sim-Alice"), std::string::npos) << *line;

        student.signal(sig);
        const auto start = std::chrono::steady_clock::now();
        auto status = student.waitForExit(5s);
        ASSERT_TRUE(status) << "did not exit";
        EXPECT_EQ(*status, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
    const auto log = readFile(dir.file("state") + "/tevorin/Tevorin-diag.log");
    EXPECT_NE(log.find("] 學生端啟動 version="), std::string::npos) << log;
    EXPECT_NE(log.find("deviceID=sim-Alice"), std::string::npos);
    EXPECT_NE(log.find("學生端結束 signal=SIGTERM"), std::string::npos);
    EXPECT_NE(log.find("學生端結束 signal=SIGINT"), std::string::npos);
    EXPECT_EQ(log.rfind("[tevorin-student] [", 0), 0u) << log;
    struct stat st {};
    ASSERT_EQ(::stat((dir.file("state") + "/tevorin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Named students never store a device ID.
    EXPECT_EQ(readFile(dir.file("config") + "/tevorin/preferences.json"), "");
}

TEST_F(StudentProcess, UnnamedStudentKeepsItsGeneratedIDAcrossRestarts) {
    std::string first;
    for (int run = 0; run < 2; ++run) {
        ChildProcess student({TEVORIN_STUDENT_BINARY, "--headless"}, env());
        auto line = student.readLine(10s);
        ASSERT_TRUE(line);
        const auto at = line->find("（ID ");
        ASSERT_NE(at, std::string::npos) << *line;
        const auto id = line->substr(at + std::string("（ID ").size(), 36);
        if (run == 0) first = id;
        EXPECT_EQ(id, first);
        student.signal(SIGTERM);
        EXPECT_EQ(student.waitForExit(5s), 0);
    }
    EXPECT_NE(readFile(dir.file("config") + "/tevorin/preferences.json").find(first), std::string::npos);
}

TEST_F(StudentProcess, HelpListsEveryOption) {
    ChildProcess help({TEVORIN_STUDENT_BINARY, "--help"}, env());
    std::string text;
    while (auto line = help.readLine(10s))
        text += *line + "\n";
    EXPECT_EQ(help.waitForExit(5s), 0);
    for (const char* option : {"--student-name", "--port", "--relay-port", "--relay", "--relay-dual-display",
                               "--relay-downstream", "--downstream", "--upstream", "--classroom-pin", "--enable-tls",
                               "--disable-tls", "--silent-speaker", "--headless", "--help"}) {
        EXPECT_NE(text.find(std::string("  ") + option + " "), std::string::npos) << option;
    }
}

} // namespace
