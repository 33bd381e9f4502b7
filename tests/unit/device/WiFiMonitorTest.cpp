#include "device/WiFiMonitor.hpp"
#include "fakes/FakeNetworkInfo.hpp"
#include "fakes/ManualExecutor.hpp"
#include "fakes/ManualTimerFactory.hpp"

#include <gtest/gtest.h>

using namespace tevorin;
using device::WiFiMonitor;
using platform::InterfaceAddress;
using platform::fake::FakeNetworkInfo;

namespace {

struct SsidCase {
    std::optional<std::string> manager;
    std::optional<std::string> tools;
    std::string expected;
};

TEST(WiFiMonitor, NetworkNameTakesTheFirstAcceptableSource) {
    const SsidCase cases[] = {
        {"Classroom", "Other", "Classroom"},   {std::nullopt, "Lab", "Lab"},          {"", "Lab", "Lab"},
        {"<redacted>", "Lab", "Lab"},          {"<redacted>", "<redacted>", "Wi-Fi"}, {"", "", "Wi-Fi"},
        {std::nullopt, std::nullopt, "Wi-Fi"},
    };
    for (const auto& c : cases) {
        FakeNetworkInfo network;
        network.managerSSID = c.manager;
        network.toolsSSID = c.tools;
        EXPECT_EQ(WiFiMonitor::getCurrentSSID(network), c.expected)
            << c.manager.value_or("(none)") << " / " << c.tools.value_or("(none)");
    }
}

InterfaceAddress iface(std::string name, std::string address, bool wireless = false) {
    return {std::move(name), std::move(address), true, true, false, wireless};
}

TEST(WiFiMonitor, LocalAddressRanking) {
    auto down = iface("eth9", "10.9.9.9");
    down.isUp = false;
    auto notRunning = iface("eth8", "10.8.8.8");
    notRunning.isRunning = false;
    auto loopback = iface("lo", "127.0.0.1");
    loopback.isLoopback = true;
    const auto linkLocal = iface("eth7", "169.254.3.4");
    const auto wifi = iface("wlan0", "192.168.1.20", true);
    const auto wired = iface("enp3s0", "10.0.0.5");
    const auto docker = iface("docker0", "172.17.0.1");

    struct Case {
        const char* name;
        std::vector<InterfaceAddress> interfaces;
        std::optional<std::string> route;
        std::string expected;
    };
    const Case cases[] = {
        {"DefaultRouteWins", {wired, wifi}, "wlan0", "192.168.1.20"},
        {"WiredBeforeWirelessWithoutRoute", {wifi, wired}, std::nullopt, "10.0.0.5"},
        {"RouteOnUnusableInterfaceIsIgnored", {linkLocal, wifi, docker}, "eth7", "172.17.0.1"},
        {"OnlyWirelessTakesTheFirst", {wifi, iface("wlan1", "192.168.2.2", true)}, std::nullopt, "192.168.1.20"},
        {"DownNotRunningLoopbackAndLinkLocalSkipped",
         {down, notRunning, loopback, linkLocal, wifi},
         "eth9",
         "192.168.1.20"},
        {"OnlyLinkLocalAndLoopback", {loopback, linkLocal}, std::nullopt, "127.0.0.1"},
        {"Nothing", {}, std::nullopt, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        FakeNetworkInfo network;
        network.interfaces = c.interfaces;
        network.defaultRoute = c.route;
        EXPECT_EQ(WiFiMonitor::getLocalIPAddress(network), c.expected) << c.name;
    }
}

class WiFiMonitorPolling : public ::testing::Test {
protected:
    // Each tick runs on main, the read on the worker, the delivery on main again.
    void pump() {
        while (main->runUntilIdle() + worker->runUntilIdle() > 0) {
        }
    }
    void advance(double seconds) {
        timers.advance(seconds, [&] { pump(); });
    }
    std::unique_ptr<WiFiMonitor> make() {
        auto monitor = std::make_unique<WiFiMonitor>(network, timers, main, worker);
        monitor->onWiFiChange.connect([&](const std::string& name) { delivered.push_back(name); });
        return monitor;
    }

    platform::fake::ManualClock clock;
    platform::fake::ManualTimerFactory timers{clock};
    std::shared_ptr<platform::fake::ManualExecutor> main = std::make_shared<platform::fake::ManualExecutor>();
    std::shared_ptr<platform::fake::ManualExecutor> worker = std::make_shared<platform::fake::ManualExecutor>();
    std::shared_ptr<FakeNetworkInfo> network = std::make_shared<FakeNetworkInfo>();
    std::vector<std::string> delivered;
};

TEST_F(WiFiMonitorPolling, FirstNameIsReadOnTheWorkerAndDeliveredOnMain) {
    network->managerSSID = "Room 1";
    auto monitor = make();
    monitor->start();
    EXPECT_EQ(worker->pendingCount(), 1u);
    EXPECT_EQ(main->pendingCount(), 0u);
    // Read when the worker runs, not when start() was called.
    network->managerSSID = "Room 1b";
    worker->runUntilIdle();
    EXPECT_TRUE(delivered.empty()) << "delivery happens on the main executor";
    main->runUntilIdle();
    EXPECT_EQ(delivered, std::vector<std::string>{"Room 1b"});
}

TEST_F(WiFiMonitorPolling, ReportsNameOrAddressChangesOnTheMainExecutor) {
    network->managerSSID = "Room 1";
    network->interfaces = {iface("eth0", "10.0.0.1")};
    auto monitor = make();
    monitor->start();
    pump();
    EXPECT_EQ(delivered, std::vector<std::string>{"Room 1"});

    advance(WiFiMonitor::kPollIntervalSeconds);
    EXPECT_EQ(delivered.size(), 1u) << "nothing changed since the first reading";

    network->managerSSID = "Room 2";
    advance(WiFiMonitor::kPollIntervalSeconds);
    EXPECT_EQ(delivered, (std::vector<std::string>{"Room 1", "Room 2"}));

    network->interfaces = {iface("eth0", "10.0.0.2")};
    advance(WiFiMonitor::kPollIntervalSeconds);
    EXPECT_EQ(delivered, (std::vector<std::string>{"Room 1", "Room 2", "Room 2"}));

    network->managerSSID = std::nullopt;
    advance(WiFiMonitor::kPollIntervalSeconds - 0.5);
    EXPECT_EQ(delivered.size(), 3u) << "not polled before the interval";
    advance(0.5);
    EXPECT_EQ(delivered.back(), "Wi-Fi");
}

TEST_F(WiFiMonitorPolling, ABusyWorkerGetsOneReadNotAPileOfThem) {
    network->managerSSID = "A";
    auto monitor = make();
    monitor->start();
    // The worker is stuck (never pumped) while the main thread goes on ticking.
    timers.advance(5 * WiFiMonitor::kPollIntervalSeconds, [&] { main->runUntilIdle(); });
    EXPECT_EQ(worker->pendingCount(), 1u);
    pump();
    EXPECT_EQ(delivered, std::vector<std::string>{"A"});
    network->managerSSID = "B";
    advance(WiFiMonitor::kPollIntervalSeconds);
    EXPECT_EQ(delivered, (std::vector<std::string>{"A", "B"})) << "polling resumes once the read came back";
}

TEST_F(WiFiMonitorPolling, NothingIsDeliveredAfterStopOrDestruction) {
    network->managerSSID = "A";
    {
        auto monitor = make();
        monitor->start();
        worker->runUntilIdle(); // the read is done and its delivery queued on main
        EXPECT_EQ(main->pendingCount(), 1u);
    }
    pump();
    advance(3 * WiFiMonitor::kPollIntervalSeconds);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(timers.activeCount(), 0u);

    {
        auto monitor = make();
        monitor->start();
    }
    pump(); // the read still queued on the worker runs after the monitor is gone
    EXPECT_TRUE(delivered.empty());

    auto stopped = make();
    stopped->start();
    stopped->stop();
    network->managerSSID = "C";
    pump();
    advance(3 * WiFiMonitor::kPollIntervalSeconds);
    EXPECT_TRUE(delivered.empty());
}

} // namespace
