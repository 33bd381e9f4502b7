#include "diag/DiagLogWriter.hpp"
#include "diag/DiagLog.hpp"
#include "fakes/ManualExecutor.hpp"
#include "support/Files.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace tevorin;
using diag::DiagLogWriter;
using namespace std::chrono;

namespace {

using tevorin::test_support::readFile;

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

off_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// 2026-12-11T11:40:51.123Z
const system_clock::time_point kWhen = system_clock::time_point(milliseconds(1796989251123LL));

class DiagLogWriterTest : public ::testing::Test {
protected:
    std::shared_ptr<DiagLogWriter> makeWriter() {
        DiagLogWriter::Options options;
        options.folderToCreate = dir.file("logs");
        options.logPath = options.folderToCreate + "/Tevorin-diag.log";
        options.processName = "tevorin-student";
        options.utcOffsetSeconds = 0;
        return std::make_shared<DiagLogWriter>(options, executor);
    }
    std::string logPath() const { return dir.file("logs") + "/Tevorin-diag.log"; }
    std::string line(const std::string& message) const {
        return DiagLogWriter::formatLine("tevorin-student", message, kWhen, 0);
    }

    test_support::TempDir dir;
    std::shared_ptr<platform::fake::ManualExecutor> executor = std::make_shared<platform::fake::ManualExecutor>();
};

TEST(DiagLogFormat, TimestampAndLineShape) {
    EXPECT_EQ(DiagLogWriter::formatTimestamp(kWhen, 0), "2026-12-11T11:40:51.123Z");
    EXPECT_EQ(DiagLogWriter::formatTimestamp(kWhen, 8 * 3600), "2026-12-11T19:40:51.123+08:00");
    EXPECT_EQ(DiagLogWriter::formatTimestamp(kWhen, -(5 * 3600 + 30 * 60)), "2026-12-11T06:10:51.123-05:30");
    EXPECT_EQ(DiagLogWriter::formatTimestamp(system_clock::time_point(milliseconds(5)), 0), "1970-01-01T00:00:00.005Z");
    EXPECT_EQ(DiagLogWriter::formatLine("p", "two\nlines", kWhen, 0), "[p] [2026-12-11T11:40:51.123Z] two\nlines\n");
}

TEST_F(DiagLogWriterTest, FirstLineCreatesFolderAndFileWithExactlyThatLine) {
    auto writer = makeWriter();
    writer->write("hello", kWhen);
    EXPECT_FALSE(exists(logPath())) << "nothing may be written on the caller's thread";
    executor->runUntilIdle();
    EXPECT_EQ(readFile(logPath()), line("hello"));
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Lines carry text from the network (a release tag, a peer's name): one line break in it must not
// make a second, forged line, and no text may make a line without bound.
TEST_F(DiagLogWriterTest, NetworkTextCannotForgeOrFloodLines) {
    auto writer = makeWriter();
    diag::DiagLog::install(writer);
    diag::DiagLog::log("更新檢查：遠端 v9\n[tevorin-student] [2026-12-11T11:40:51.123Z] 學生端結束 signal=SIGTERM");
    diag::DiagLog::log("RelayEngine 下游節點已註冊：" + std::string(10000, 'x') + "\u2028");
    diag::DiagLog::install(nullptr);
    executor->runUntilIdle();
    std::istringstream lines(readFile(logPath()));
    std::vector<std::string> written;
    for (std::string l; std::getline(lines, l);)
        written.push_back(l);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_NE(written[0].find("v9\\u{000A}[tevorin-student]"), std::string::npos) << written[0];
    EXPECT_LE(written[1].size(), 1024u + 64u);
    EXPECT_EQ(written[1].find("\u2028"), std::string::npos);
}

TEST_F(DiagLogWriterTest, LinesKeepCallOrder) {
    auto writer = makeWriter();
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        writer->write("n" + std::to_string(i), kWhen);
        expected += line("n" + std::to_string(i));
    }
    executor->runUntilIdle();
    EXPECT_EQ(readFile(logPath()), expected);
}

struct RotationCase {
    off_t existingSize;
    bool rotates;
    bool throughCachedHandle;
};

void PrintTo(const RotationCase& c, std::ostream* os) {
    *os << c.existingSize << (c.throughCachedHandle ? " cached" : " reopened");
}

class DiagLogRotation : public DiagLogWriterTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(DiagLogRotation, RotatesOnlyAtTheThreshold) {
    const auto param = GetParam();
    auto writer = makeWriter();
    if (param.throughCachedHandle) {
        writer->write("first", kWhen);
        executor->runUntilIdle();
    } else {
        ASSERT_EQ(::mkdir(dir.file("logs").c_str(), 0700), 0);
    }
    { std::ofstream(writer->rotatedLogPath()) << "old rotated content"; }
    { std::ofstream touch(logPath(), std::ios::app); }
    // Same file (and inode) as any cached handle; sparse, so cheap.
    ASSERT_EQ(::truncate(logPath().c_str(), param.existingSize), 0);

    writer->write("next", kWhen);
    executor->runUntilIdle();
    if (param.rotates) {
        EXPECT_EQ(readFile(logPath()), line("next"));
        EXPECT_EQ(sizeOf(writer->rotatedLogPath()), param.existingSize) << "the old .1 is replaced";
    } else {
        EXPECT_EQ(sizeOf(logPath()), param.existingSize + static_cast<off_t>(line("next").size()));
        EXPECT_EQ(readFile(writer->rotatedLogPath()), "old rotated content");
    }
}

INSTANTIATE_TEST_SUITE_P(Boundary, DiagLogRotation,
                         ::testing::Values(RotationCase{5'242'879, false, false}, RotationCase{5'242'880, true, false},
                                           RotationCase{5'242'879, false, true}, RotationCase{5'242'880, true, true}));

TEST_F(DiagLogWriterTest, DeletedFileKeepsTheStaleHandleUntilANewWriter) {
    auto writer = makeWriter();
    writer->write("one", kWhen);
    executor->runUntilIdle();
    ASSERT_EQ(::unlink(logPath().c_str()), 0);
    writer->write("two", kWhen);
    executor->runUntilIdle();
    EXPECT_FALSE(exists(logPath()));

    auto fresh = makeWriter();
    fresh->write("three", kWhen);
    executor->runUntilIdle();
    EXPECT_EQ(readFile(logPath()), line("three"));
}

TEST_F(DiagLogWriterTest, UnopenableFileDropsTheLineWithoutFailing) {
    ASSERT_EQ(::mkdir(dir.file("logs").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(logPath().c_str(), 0700), 0); // a folder where the file should be
    auto writer = makeWriter();
    writer->write("lost", kWhen);
    executor->runUntilIdle();
    EXPECT_EQ(writer->pendingLines(), 0u);
}

TEST_F(DiagLogWriterTest, ABurstBeyondTheBoundIsDroppedNotQueued) {
    auto writer = makeWriter();
    for (std::size_t i = 0; i < DiagLogWriter::kMaxPendingLines + 10; ++i)
        writer->write("x", kWhen);
    EXPECT_EQ(executor->pendingCount(), DiagLogWriter::kMaxPendingLines);
    EXPECT_EQ(writer->droppedLines(), 10u);
    executor->runUntilIdle();
    EXPECT_EQ(writer->pendingLines(), 0u);
    writer->write("after", kWhen);
    executor->runUntilIdle();
    const auto content = readFile(logPath());
    EXPECT_TRUE(content.ends_with(line("after")));
}

TEST(DiagLogDefaults, FollowXdgStateHome) {
    test_support::TempDir dir;
    const char* previous = std::getenv("XDG_STATE_HOME");
    std::string saved = previous ? previous : "";
    ::setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
    auto options = DiagLogWriter::defaultOptions();
    if (previous)
        ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(options.logPath, dir.file("tevorin") + "/Tevorin-diag.log");
    EXPECT_FALSE(options.processName.empty());
}

} // namespace
