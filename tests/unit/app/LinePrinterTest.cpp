#include "app/LinePrinter.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <streambuf>

namespace tevorin::app {
namespace {

// A stream whose reader has stopped: every write waits until the test opens it.
class StuckBuffer : public std::stringbuf {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    // True once a write is waiting on the closed stream.
    bool waitForBlockedWriter() {
        std::unique_lock lock(mutex_);
        return blocked_.wait_for(lock, std::chrono::seconds(10), [this] { return writerWaiting_; });
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        wait();
        return std::stringbuf::xsputn(s, n);
    }
    int_type overflow(int_type c) override {
        wait();
        return std::stringbuf::overflow(c);
    }

private:
    void wait() {
        std::unique_lock lock(mutex_);
        writerWaiting_ = true;
        blocked_.notify_all();
        opened_.wait(lock, [this] { return open_; });
    }

    std::mutex mutex_;
    std::condition_variable opened_, blocked_;
    bool open_ = false;
    bool writerWaiting_ = false;
};

TEST(LinePrinter, AStreamThatStopsReadingNeitherBlocksNorGrowsTheQueue) {
    StuckBuffer buffer;
    std::ostream out(&buffer);
    {
        LinePrinter printer(out, 3);
        printer.print("first");
        ASSERT_TRUE(buffer.waitForBlockedWriter());
        // The writer is stuck on "first": these return at once, and only three of them wait.
        for (int i = 0; i < 10; ++i)
            printer.print("line " + std::to_string(i));
        buffer.open();
    }
    EXPECT_EQ(buffer.str(), "first\n[7 lines not printed: output was not being read]\nline 0\nline 1\nline 2\n");
}

TEST(LinePrinter, PrintsEveryLineInOrderBeforeItGoes) {
    std::ostringstream out;
    {
        LinePrinter printer(out);
        for (int i = 0; i < 100; ++i)
            printer.print(std::to_string(i));
    }
    std::string expected;
    for (int i = 0; i < 100; ++i)
        expected += std::to_string(i) + "\n";
    EXPECT_EQ(out.str(), expected);
}

} // namespace
} // namespace tevorin::app
