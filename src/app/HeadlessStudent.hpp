#pragma once
// The headless program: the node with no window, every in-app line on standard output and, when
// asked, the newest broadcast picture in a file. Runs until SIGINT or SIGTERM. Members are declared
// in the order they are built, so they are torn down in the reverse order without a list.
// Thread-safety: constructed, run and destroyed on the main thread.
#include "app/LinePrinter.hpp"
#include "app/SnapshotWriter.hpp"
#include "app/StudentApp.hpp"
#include "core/StudentNode.hpp"
#include "kiosk/QuitPrompter.hpp"
#include "platform/AsioRuntime.hpp"
#include "util/Signal.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::app {

class HeadlessStudent {
public:
    // `handedOver`: the port's socket from the guard that started this process, if any.
    HeadlessStudent(const std::vector<std::string>& arguments, std::ostream& out,
                    platform::linux_impl::HandedOverSocket handedOver = {});
    ~HeadlessStudent();
    HeadlessStudent(const HeadlessStudent&) = delete;
    HeadlessStudent& operator=(const HeadlessStudent&) = delete;

    // Returns the process exit code.
    int run();
    // Another copy of the student was started: this one shows itself instead. Any thread.
    void showOnRequest();

private:
    // Headless runs have nobody to ask for a password: the prompt is always declined.
    class DecliningPrompter final : public kiosk::QuitPrompter {
    public:
        void showCannotQuit(const std::string&) override {}
        std::optional<std::string> askQuitPassword(const std::string&) override { return std::nullopt; }
        void showWrongPassword() override {}
    };

    boost::asio::io_context mainLoop_;
    // Caught before anything is announced, so a stop right after the start line is clean.
    boost::asio::signal_set signals_{mainLoop_, SIGINT, SIGTERM};
    const std::shared_ptr<platform::Executor> mainExecutor_;
    StudentApp::Services services_;
    DecliningPrompter prompter_;
    const core::StudentLaunchOptions options_;
    core::StudentNode node_;
    std::shared_ptr<SnapshotWriter> snapshot_;
    util::ScopedConnection snapshotConnection_;
    // Written from a thread of its own: a terminal that stops reading never stops the student.
    LinePrinter printer_;
    util::ScopedConnection logConnection_;
    int exitSignal_ = 0;
};

} // namespace tevorin::app
