#include "device/WiFiMonitor.hpp"

#include <optional>

namespace tevorin::device {

namespace {

// Privacy-restricted systems answer with a placeholder instead of the name.
std::optional<std::string> acceptable(std::optional<std::string> name) {
    if (!name || name->empty() || *name == "<redacted>") return std::nullopt;
    return name;
}

bool isCandidate(const platform::InterfaceAddress& item) {
    return item.isUp && item.isRunning && !item.isLoopback && !item.address.empty() &&
           item.address.rfind("169.254.", 0) != 0;
}

} // namespace

WiFiMonitor::WiFiMonitor(std::shared_ptr<const platform::NetworkInfo> network, platform::TimerFactory& timers,
                         platform::ExecutorPtr mainExecutor, platform::ExecutorPtr workerExecutor)
    : network_(std::move(network)), mainExecutor_(mainExecutor), workerExecutor_(std::move(workerExecutor)),
      timer_(timers.makeTimer(std::move(mainExecutor))), alive_(std::make_shared<bool>(true)) {}

WiFiMonitor::~WiFiMonitor() {
    stop();
}

std::string WiFiMonitor::getCurrentSSID(const platform::NetworkInfo& network) {
    if (auto name = acceptable(network.primaryConnectionSSID())) return *name;
    if (auto name = acceptable(network.wirelessToolsSSID())) return *name;
    return kFallbackName;
}

// Interface names carry no meaning on Linux ("en0" is the built-in port only on the original
// platform), so the ranking asks the routing table instead: the interface of the default route
// wins, else the first wired interface, else the first one that qualifies.
std::string WiFiMonitor::getLocalIPAddress(const platform::NetworkInfo& network) {
    const auto items = network.interfaceAddresses();
    const auto routed = network.defaultRouteInterface();
    const platform::InterfaceAddress* firstWired = nullptr;
    const platform::InterfaceAddress* first = nullptr;
    for (const auto& item : items) {
        if (!isCandidate(item)) continue;
        if (routed && item.name == *routed) return item.address;
        if (first == nullptr) first = &item;
        if (firstWired == nullptr && !item.isWireless) firstWired = &item;
    }
    if (firstWired != nullptr) return firstWired->address;
    if (first != nullptr) return first->address;
    return kFallbackAddress;
}

void WiFiMonitor::start() {
    running_ = true;
    hasBaseline_ = false;
    requestReading();
    timer_->startRepeating(kPollIntervalSeconds, [this] { requestReading(); });
}

void WiFiMonitor::stop() {
    running_ = false;
    timer_->cancel();
}

// Main thread. A tick while the previous read is still out is skipped rather than queued.
void WiFiMonitor::requestReading() {
    if (readingInFlight_) return;
    readingInFlight_ = true;
    std::weak_ptr<bool> alive = alive_;
    // The worker uses only the shared network sources; `this` is reached again on the main
    // executor, after the alive check.
    workerExecutor_->post([this, alive, network = network_, main = mainExecutor_] {
        Reading reading{getCurrentSSID(*network), getLocalIPAddress(*network)};
        main->post([this, alive, reading = std::move(reading)]() mutable {
            if (alive.expired()) return;
            onReading(std::move(reading));
        });
    });
}

// Main thread.
void WiFiMonitor::onReading(Reading reading) {
    readingInFlight_ = false;
    if (!running_) return;
    if (hasBaseline_ && reading.name == last_.name && reading.address == last_.address) return;
    hasBaseline_ = true;
    last_ = std::move(reading);
    onWiFiChange.emit(last_.name);
}

} // namespace tevorin::device
