// The shutdown watcher on a bus daemon of the test's own, whose policy (like the system bus's) lets
// no client own a name but logind's. A stand-in client owns it and signals; an impostor tries the
// same signal broadcast, sent straight to the watcher, and after a forged owner change.
#include "platform_linux/LogindShutdownWatcher.hpp"

#include "fakes/ManualExecutor.hpp"
#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <fstream>

namespace tevorin::platform::linux_impl {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::TempDir;

// The only name the private bus's policy lets any client own.
constexpr const char* kLogind = "org.freedesktop.login1";
// Ten seconds, in the microseconds sd-bus expects, bounding every blocking call a client makes.
constexpr std::uint64_t kCallTimeoutMicros = 10'000'000;

// Runs a dbus-daemon of its own on a socket in a temporary folder; if the daemon is not installed
// or prints no address within ten seconds, address() stays empty and the fixture skips or fails on
// that.
class PrivateBus {
public:
    PrivateBus() {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
        // The policy refuses ownership of every name but logind's and method calls by default,
        // while letting signals, requested replies, calls to the bus driver and Peer calls
        // through, so GetId and Ping work but nothing else is callable.
        std::ofstream(temp_.file("bus.conf"))
            << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=)"
            << temp_.file("bus") << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <deny own="*"/>
    <allow own="org.freedesktop.login1"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_type="method_call" send_interface="org.freedesktop.DBus.Peer"/>
  </policy>
</busconfig>
)";
        // --nofork keeps the daemon a child of the test, and --print-address writes its address as
        // a line on standard output, which readLine takes.
        daemon_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + temp_.file("bus.conf"), "--nofork",
                                     "--nopidfile", "--nosyslog", "--print-address"},
            std::vector<std::string>{});
        address_ = daemon_->readLine(10s).value_or("");
    }
    const std::string& address() const { return address_; }
    // A socket path in the same folder that nothing ever listens on.
    std::string missingAddress() const { return "unix:path=" + temp_.file("no-bus"); }

private:
    // Declared before daemon_, so the folder holding the config and the socket is destroyed only
    // after the daemon.
    TempDir temp_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
};

// A plain client of the bus: blocking calls, each bounded.
class BusClient {
public:
    explicit BusClient(const std::string& address) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        // Marks the connection as a bus client, so starting it performs the handshake that assigns
        // a unique name; if starting fails, uniqueName_ stays empty.
        sd_bus_set_bus_client(bus_, 1);
        sd_bus_set_method_call_timeout(bus_, kCallTimeoutMicros);
        const char* unique = nullptr;
        if (sd_bus_start(bus_) >= 0 && sd_bus_get_unique_name(bus_, &unique) >= 0) uniqueName_ = unique;
    }
    // Flushes anything still queued before closing, so a signal just sent is not lost.
    ~BusClient() { sd_bus_flush_close_unref(bus_); }
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    const std::string& uniqueName() const { return uniqueName_; }
    bool own(const char* name) { return sd_bus_request_name(bus_, name, 0) >= 0; }
    bool release(const char* name) { return sd_bus_release_name(bus_, name) >= 0; }

    // PrepareForShutdown(active) to everyone, or to `destination` only; returns once the bus has
    // routed it (the bus handles one client's messages in order).
    bool emit(bool active, const std::string& destination = {}) {
        return send("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown", destination,
                    [active](sd_bus_message* m) { return sd_bus_message_append(m, "b", active ? 1 : 0); });
    }
    // The bus's own owner-change signal, claiming logind's name for this client.
    bool forgeOwnerChange(const std::string& destination) {
        // The arguments are the name, an empty old owner and this client's unique name as new
        // owner, the shape the bus driver uses when a name is acquired.
        return send(
            "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", destination,
            [this](sd_bus_message* m) { return sd_bus_message_append(m, "sss", kLogind, "", uniqueName_.c_str()); });
    }
    // Answered by the peer's own loop after everything sent to it before: once this returns, the
    // peer has handled those messages.
    bool ping(const std::string& destination) {
        return sd_bus_call_method(bus_, destination.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                  "") >= 0;
    }
    std::vector<std::string> uniqueNamesOnTheBus() {
        char** names = nullptr;
        std::vector<std::string> unique;
        if (sd_bus_list_names(bus_, &names, nullptr) < 0) return unique;
        // sd_bus_list_names hands over the array and its strings, so each is freed here; only
        // unique names, those starting with a colon, are kept.
        for (char** name = names; *name != nullptr; ++name) {
            if ((*name)[0] == ':') unique.emplace_back(*name);
            std::free(*name);
        }
        std::free(names);
        return unique;
    }

private:
    template <class Append>
    bool send(const char* path, const char* interface, const char* member, const std::string& destination,
              Append append) {
        sd_bus_message* message = nullptr;
        // Every step after creating the message must succeed for sent to be true, and the message
        // is unreferenced either way.
        if (sd_bus_message_new_signal(bus_, &message, path, interface, member) < 0) return false;
        bool sent = (destination.empty() || sd_bus_message_set_destination(message, destination.c_str()) >= 0) &&
                    append(message) >= 0 && sd_bus_send(bus_, message, nullptr) >= 0;
        sd_bus_message_unref(message);
        // A call to the bus itself comes back only after the signal before it was routed.
        return sent && sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "GetId", nullptr, nullptr, "") >= 0;
    }

    sd_bus* bus_ = nullptr;
    std::string uniqueName_;
};

class LogindShutdownWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (bus_.address().empty()) {
            // On CI a missing daemon is an error rather than a skip.
            if (std::getenv("CI") != nullptr) FAIL() << "dbus-daemon could not be started";
            GTEST_SKIP() << "dbus-daemon not installed";
        }
        logind_ = std::make_unique<BusClient>(bus_.address());
        // The name is already held by this client when the watcher is created.
        ASSERT_TRUE(logind_->own(kLogind));
        watcher_ = std::make_unique<LogindShutdownWatcher>(
            executor_, [this] { ++calls_; }, bus_.address());
        ASSERT_TRUE(watcher_->start());
    }
    // The watcher's unique name: the one on the bus that none of the test's clients holds.
    std::string watcherName(const std::vector<const BusClient*>& clients) {
        auto names = logind_->uniqueNamesOnTheBus();
        std::erase_if(names, [&](const std::string& name) {
            return std::any_of(clients.begin(), clients.end(), [&](auto* c) { return c->uniqueName() == name; });
        });
        // Zero or several unclaimed names give an empty string, which each test asserts against.
        return names.size() == 1 ? names.front() : "";
    }

    PrivateBus bus_;
    std::shared_ptr<fake::ManualExecutor> executor_ = std::make_shared<fake::ManualExecutor>();
    std::unique_ptr<BusClient> logind_;
    std::unique_ptr<LogindShutdownWatcher> watcher_;
    int calls_ = 0;
};

TEST_F(LogindShutdownWatcherTest, OnlyTheNameOwnersTrueSignalCallsBackOnTheExecutor) {
    BusClient impostor(bus_.address());
    const auto watcher = watcherName({logind_.get(), &impostor});
    ASSERT_FALSE(watcher.empty());

    // From the true owner, but with active false: no callback.
    ASSERT_TRUE(logind_->emit(false));
    // From the impostor: broadcast, addressed straight to the watcher, then again after a forged
    // NameOwnerChanged naming it owner; none may count.
    ASSERT_TRUE(impostor.emit(true));
    ASSERT_TRUE(impostor.emit(true, watcher));
    ASSERT_TRUE(impostor.forgeOwnerChange(watcher));
    ASSERT_TRUE(impostor.emit(true, watcher));
    // Ping returns only after the watcher handled all of the above, so an empty executor shows
    // each was rejected.
    ASSERT_TRUE(impostor.ping(watcher));
    EXPECT_EQ(executor_->runPending(), 0u);

    ASSERT_TRUE(logind_->emit(true));
    ASSERT_TRUE(logind_->ping(watcher));
    EXPECT_EQ(calls_, 0) << "called on the executor, not on the bus thread";
    // Exactly one callback is queued for the one true signal.
    EXPECT_EQ(executor_->runPending(), 1u);
    EXPECT_EQ(calls_, 1);

    // Destroying the watcher must stop its bus thread within two seconds.
    const auto stopping = std::chrono::steady_clock::now();
    watcher_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
}

TEST_F(LogindShutdownWatcherTest, FollowsTheNameToItsNextOwner) {
    BusClient successor(bus_.address());
    const auto watcher = watcherName({logind_.get(), &successor});
    ASSERT_FALSE(watcher.empty());
    // Release and a fresh request hand logind's name to a new client.
    ASSERT_TRUE(logind_->release(kLogind));
    ASSERT_TRUE(successor.own(kLogind));

    // Sent straight to the watcher, so it is delivered even though the sender no longer owns the
    // name.
    ASSERT_TRUE(logind_->emit(true, watcher));
    ASSERT_TRUE(logind_->ping(watcher));
    EXPECT_EQ(executor_->runPending(), 0u) << "the former owner no longer counts";

    // A broadcast from the new owner is accepted.
    ASSERT_TRUE(successor.emit(true));
    ASSERT_TRUE(successor.ping(watcher));
    EXPECT_EQ(executor_->runPending(), 1u);
}

TEST(LogindShutdownWatcherWithoutBus, DoesNotStart) {
    // missingAddress only needs the temporary folder, so this test does not depend on a running
    // daemon.
    PrivateBus bus;
    auto executor = std::make_shared<fake::ManualExecutor>();
    LogindShutdownWatcher watcher(
        executor, [] {}, bus.missingAddress());
    EXPECT_FALSE(watcher.start());
}

} // namespace
} // namespace tevorin::platform::linux_impl
