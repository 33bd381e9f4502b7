/*
 * Runs the multicast probe a teacher starts. start() clears the statistics and restarts the shared
 * receiver on the probe port, accepting only the requesting station when its address yields an
 * IPv4 address. It then counts each datagram and arms a repeating main-executor timer that sends
 * the window statistics over the reporting channel. stop() cancels the timer and stops the
 * receiver, while the destructor only cancels the timer. Datagram and timer callbacks hold weak
 * references, so they do nothing once the controller is gone.
 */
#include "core/MulticastProbeController.hpp"

#include "multicast/MulticastGroup.hpp"
#include "multicast/MulticastReceiver.hpp"

namespace tevorin::core {

std::shared_ptr<MulticastProbeController> MulticastProbeController::create(Dependencies dependencies) {
    return std::shared_ptr<MulticastProbeController>(new MulticastProbeController(std::move(dependencies)));
}

MulticastProbeController::MulticastProbeController(Dependencies dependencies)
    : deps_(std::move(dependencies)), stats_(deps_.clock) {}

MulticastProbeController::~MulticastProbeController() {
    if (reportTimer_) reportTimer_->cancel();
}

void MulticastProbeController::start(std::shared_ptr<net::CommandChannel> reportTo, const std::string& source) {
    reportTo_ = std::move(reportTo);
    // Clearing the counts and stopping the receiver first keeps a previous probe's datagrams out
    // of this probe's figures.
    stats_.resetForProbe();
    deps_.receiver->stop();
    // Only the station that asked for the probe counts: forged probes must not fake a loss.
    deps_.receiver->setAllowedSource(multicast::ipv4OfLinkAddress(source) ? std::optional<std::string>(source)
                                                                          : std::nullopt);
    std::weak_ptr<MulticastProbeController> weak = weak_from_this();
    deps_.receiver->startReceiver(multicast::kProbePort, [weak](std::vector<std::uint8_t> data) {
        // The weak check keeps a late datagram harmless.
        if (auto self = weak.lock()) self->stats_.record(data);
    });
    deps_.log.append("組播探測統計已啟動（" + multicast::configuredMulticastGroup(deps_.preferences) + ":" +
                     std::to_string(multicast::kProbePort) + "）");
    // A second start replaces the old timer only after cancelling it, so just one timer ever
    // reports.
    if (reportTimer_) reportTimer_->cancel();
    reportTimer_ = deps_.timers.makeTimer(deps_.mainExecutor);
    reportTimer_->startRepeating(kReportIntervalSeconds, [weak] {
        if (auto self = weak.lock()) self->report();
    });
}

void MulticastProbeController::stop() {
    if (reportTimer_) {
        reportTimer_->cancel();
        // Dropping the timer is what makes isRunning() false.
        reportTimer_.reset();
    }
    deps_.receiver->stop();
    deps_.log.append("組播探測統計已停止");
}

void MulticastProbeController::report() {
    const auto payload = multicast::MulticastProbeStats::reportPayload(stats_.windowStats());
    // With no reporting channel the probe only collects statistics and sends nothing.
    if (!reportTo_) return;
    reportTo_->send(deps_.makeMessage(protocol::CommandType::multicastProbeReport, payload));
}

} // namespace tevorin::core
