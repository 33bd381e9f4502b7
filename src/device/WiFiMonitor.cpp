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

WiFiMonitor::WiFiMonitor(platform::NetworkInfo& network, platform::TimerFactory& timers,
                         platform::ExecutorPtr mainExecutor)
    : network_(network), mainExecutor_(mainExecutor), timer_(timers.makeTimer(mainExecutor)),
      alive_(std::make_shared<bool>(true)) {}

WiFiMonitor::~WiFiMonitor() {
    stop();
}

std::string WiFiMonitor::getCurrentSSID() const {
    return getCurrentSSID(network_);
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
    lastName_ = getCurrentSSID();
    lastAddress_ = getLocalIPAddress(network_);
    timer_->startRepeating(kPollIntervalSeconds, [this] { check(); });
}

void WiFiMonitor::stop() {
    timer_->cancel();
}

// Main thread (the timer runs on the main executor). Reading the sources takes milliseconds.
void WiFiMonitor::check() {
    auto name = getCurrentSSID();
    auto address = getLocalIPAddress(network_);
    if (name == lastName_ && address == lastAddress_) return;
    lastName_ = name;
    lastAddress_ = std::move(address);
    std::weak_ptr<bool> alive = alive_;
    mainExecutor_->post([this, alive, name = std::move(name)] {
        if (alive.expired()) return;
        onWiFiChange.emit(name);
    });
}

} // namespace tevorin::device
