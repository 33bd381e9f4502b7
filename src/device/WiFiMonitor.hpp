#pragma once
// The Wi-Fi network name and the LAN address the main window shows, and a poll that reports when
// either changes. Reading the sources blocks (D-Bus with time-outs, `iwgetid`), so every read
// runs on the worker executor; the main executor only ticks the timer and delivers. At most one
// read is queued at a time, so a hung source cannot pile reads up behind it.
// Thread-safety: construct, start(), stop() and destroy on the main thread; the static queries
// are safe from any thread and may block.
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

    WiFiMonitor(std::shared_ptr<const platform::NetworkInfo> network, platform::TimerFactory& timers,
                platform::ExecutorPtr mainExecutor, platform::ExecutorPtr workerExecutor);
    ~WiFiMonitor();
    WiFiMonitor(const WiFiMonitor&) = delete;
    WiFiMonitor& operator=(const WiFiMonitor&) = delete;

    // Never empty: the first acceptable name of the network manager, then the wireless tools,
    // then "Wi-Fi". Any thread; blocks on the sources.
    static std::string getCurrentSSID(const platform::NetworkInfo& network);

    // The IPv4 address to show; "127.0.0.1" when there is none. Any thread.
    static std::string getLocalIPAddress(const platform::NetworkInfo& network);

    // Main thread; returns at once. The first read delivers the current name through
    // onWiFiChange and becomes the baseline; then every kPollIntervalSeconds a change of the name
    // or the address delivers the name again.
    void start();
    void stop();

    // Main thread.
    util::Signal<const std::string&> onWiFiChange;

private:
    struct Reading {
        std::string name;
        std::string address;
    };

    void requestReading();
    void onReading(Reading reading);

    std::shared_ptr<const platform::NetworkInfo> network_;
    platform::ExecutorPtr mainExecutor_;
    platform::ExecutorPtr workerExecutor_;
    std::unique_ptr<platform::Timer> timer_;
    // Main thread only.
    bool readingInFlight_ = false;
    bool hasBaseline_ = false;
    bool running_ = false;
    Reading last_;
    // Work posted to the main executor checks this so none runs after destruction.
    std::shared_ptr<bool> alive_;
};

} // namespace tevorin::device
