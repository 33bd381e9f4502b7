#pragma once
// The Wi-Fi network name and the LAN address the main window shows, and a poll that reports when
// either changes. Thread-safety: construct, start() and destroy on the main thread; the static
// queries are safe from any thread.
#include "platform/Executor.hpp"
#include "platform/NetworkInfo.hpp"
#include "platform/Timer.hpp"
#include "util/Signal.hpp"

#include <functional>
#include <memory>
#include <string>

namespace tevorin::device {

class WiFiMonitor {
public:
    static constexpr double kPollIntervalSeconds = 5.0;
    static constexpr const char* kFallbackName = "Wi-Fi";
    static constexpr const char* kFallbackAddress = "127.0.0.1";

    // `network` must outlive the monitor.
    WiFiMonitor(platform::NetworkInfo& network, platform::TimerFactory& timers, platform::ExecutorPtr mainExecutor);
    ~WiFiMonitor();
    WiFiMonitor(const WiFiMonitor&) = delete;
    WiFiMonitor& operator=(const WiFiMonitor&) = delete;

    // Never empty: the first acceptable name of the network manager, then the wireless tools,
    // then "Wi-Fi". Any thread; may block briefly on the sources.
    std::string getCurrentSSID() const;
    static std::string getCurrentSSID(const platform::NetworkInfo& network);

    // The IPv4 address to show; "127.0.0.1" when there is none. Any thread.
    static std::string getLocalIPAddress(const platform::NetworkInfo& network);

    // Main thread. Takes the current name and address as the baseline and polls both every
    // kPollIntervalSeconds; a change of either calls onWiFiChange(name) on the main executor.
    void start();
    void stop();

    // Main thread.
    util::Signal<const std::string&> onWiFiChange;

private:
    void check();

    platform::NetworkInfo& network_;
    platform::ExecutorPtr mainExecutor_;
    std::unique_ptr<platform::Timer> timer_;
    std::string lastName_;
    std::string lastAddress_;
    // Work posted to the main executor checks this so none runs after destruction.
    std::shared_ptr<bool> alive_;
};

} // namespace tevorin::device
