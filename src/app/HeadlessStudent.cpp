/*
 * Builds the headless node on an io_context that the calling thread runs, wires optional PNG
 * snapshots and line printing to standard output, and runs until a signal or the node's terminate
 * callback stops the loop. Tasks for the main thread go through an executor adapter on that
 * io_context, so they only run inside run().
 */
#include "app/HeadlessStudent.hpp"

#include "kiosk/HeadlessKioskController.hpp"
#include "platform/Clock.hpp"

#include <csignal>

namespace tevorin::app {

HeadlessStudent::HeadlessStudent(const std::vector<std::string>& arguments, std::ostream& out,
                                 platform::linux_impl::HandedOverSocket handedOver)
    : mainExecutor_(std::make_shared<platform::AsioExecutorAdapter<boost::asio::io_context::executor_type>>(
          mainLoop_.get_executor())),
      options_(StudentApp::launchOptions(arguments, std::move(handedOver))),
      node_(StudentApp::nodeInputs(
          options_, services_, mainExecutor_,
          [](const core::StudentNode::KioskParts& parts) {
              // Only the kiosk config is used; the power-off query below always answers false, and
              // terminate stops the main loop, which makes run() return.
              return std::make_unique<kiosk::HeadlessKioskController>(parts.config);
          },
          prompter_, [] { return false; }, [this] { mainLoop_.stop(); })),
      printer_(out) {
    // An empty --snapshot value counts as absent.
    if (auto path = core::StudentLaunchOptions::value("--snapshot", arguments); path && !path->empty()) {
        snapshot_ = std::make_shared<SnapshotWriter>(*path, platform::SystemClock::instance(), services_.timers,
                                                     mainExecutor_, services_.blocking.makeStrand("tevorin.snapshot"));
        auto& frames = node_.frames();
        // The lambda keeps the writer alive through its shared_ptr; frames refers into node_,
        // which is destroyed after snapshotConnection_ because members die in reverse order.
        snapshotConnection_ = frames.onImageChanged.connect(
            [snapshot = snapshot_, &frames] { snapshot->imageChanged(frames.latestImage()); });
    }
    // Headless runs are watched from a terminal or a test harness: every in-app line goes to stdout.
    logConnection_ = node_.log().onAppend.connect([this](const std::string& line) { printer_.print(line); });
}

HeadlessStudent::~HeadlessStudent() {
    StudentApp::logEnd(exitSignal_);
}

void HeadlessStudent::showOnRequest() {
    // Posted so the append runs on the main loop whichever thread asks.
    mainExecutor_->post([this] { node_.log().append(kShowRequestedLine); });
}

int HeadlessStudent::run() {
    StudentApp::logStart(node_, options_.port);
    // Posted rather than called, so node_.start() runs once mainLoop_.run() starts below.
    mainExecutor_->post([this] { node_.start(); });
    signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
        // On an error code the handler returns and the loop is left running.
        if (ec) return;
        exitSignal_ = signal;
        // A termination signal is how the session ends us at log-out or power-off: never held up.
        node_.quitGuard().authorizeQuit();
        mainLoop_.stop();
    });
    mainLoop_.run();
    // Always 0, whether a signal or terminate ended the loop; the signal is only kept for logEnd
    // in the destructor.
    return 0;
}

} // namespace tevorin::app
