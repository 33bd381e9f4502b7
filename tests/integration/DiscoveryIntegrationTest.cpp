// The Avahi implementation against the avahi-daemon of scripts/start-test-services (loopback only).
#include "platform_linux/AvahiServiceDiscovery.hpp"

#include "support/ChildProcess.hpp"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tevorin::platform::linux_impl {
namespace {

using namespace std::chrono_literals;

// The one service type used for publishing, for browsing and for the avahi-browse check.
constexpr const char* kType = "_classroom-ctrl._tcp";
constexpr const char* kAvahiBrowse = "/usr/bin/avahi-browse";
// One deadline for every wait: each Recorder wait, each avahi-browse line and its exit.
constexpr auto kDeadline = 20s;
const std::string kNotRunning = "avahi-daemon not running: run scripts/start-test-services";

// True only when avahi-browse dumps its cache and exits 0 within 10 s; a failure to start it
// throws and counts as no daemon.
bool avahiAnswers() {
    try {
        test_support::ChildProcess probe({kAvahiBrowse, "--all", "--terminate", "--parsable"}, {});
        return probe.waitForExit(10s) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

// The pid and a random number below 100000 keep names apart between runs that share the daemon,
// e.g. tevorin-it-4242-17 for pid 4242.
std::string uniqueName(const std::string& prefix) {
    std::random_device random;
    return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(random() % 100000);
}

// What the browse reported, for waiting on from the test thread.
class Recorder {
public:
    // Entries are keyed by name, so an update replaces the earlier entry; waiters are woken after
    // the lock is released.
    void found(const BrowsedService& service) {
        {
            std::lock_guard lock(mutex_);
            found_[service.name] = service;
        }
        changed_.notify_all();
    }
    // lost_ keeps every name ever lost, so waitLost succeeds even when the removal came before the
    // wait.
    void lost(const std::string& name) {
        {
            std::lock_guard lock(mutex_);
            found_.erase(name);
            lost_.insert(name);
        }
        changed_.notify_all();
    }
    // Records the error without waking waiters; tests read the list at the end.
    void failed(const std::string& error) {
        std::lock_guard lock(mutex_);
        failures_.push_back(error);
    }
    // The service once `predicate` holds for it, or none at the deadline.
    std::optional<BrowsedService> waitFor(const std::string& name,
                                          const std::function<bool(const BrowsedService&)>& predicate) {
        std::unique_lock lock(mutex_);
        std::optional<BrowsedService> result;
        changed_.wait_for(lock, kDeadline, [&] {
            auto it = found_.find(name);
            if (it == found_.end() || !predicate(it->second)) return false;
            result = it->second;
            return true;
        });
        return result;
    }
    bool waitLost(const std::string& name) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return lost_.count(name) > 0; });
    }
    std::vector<std::string> failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, BrowsedService> found_;
    std::set<std::string> lost_;
    std::vector<std::string> failures_;
};

// Splits a parsable avahi-browse line on ';' and keeps empty fields in the middle; getline drops a
// trailing empty one, so "a;b;" gives two fields.
std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    for (std::string field; std::getline(stream, field, ';');)
        fields.push_back(field);
    return fields;
}

class DiscoveryIntegrationTest : public testing::Test {
protected:
    // A missing daemon fails the test when CI is set and skips it elsewhere.
    void SetUp() override {
        if (avahiAnswers()) return;
        if (std::getenv("CI") != nullptr) {
            FAIL() << kNotRunning;
        } else {
            GTEST_SKIP() << kNotRunning;
        }
    }

    // The callbacks hold the recorder by reference, so it must outlive the browse. The tests
    // declare it before the handle, so the handle is destroyed first.
    std::unique_ptr<ServiceBrowse> browse(AvahiServiceDiscovery& discovery, Recorder& recorder) {
        return discovery.browse(
            kType, [&recorder](const BrowsedService& s) { recorder.found(s); },
            [&recorder](const std::string& name) { recorder.lost(name); },
            [&recorder](const std::string& error) { recorder.failed(error); });
    }
};

TEST_F(DiscoveryIntegrationTest, PublishedServiceIsBrowsedWithTxtAndUpdatedInPlace) {
    AvahiServiceDiscovery discovery;
    Recorder recorder;
    auto browsing = browse(discovery, recorder);
    const std::string name = uniqueName("tevorin-it");
    std::vector<std::string> publishFailures;
    auto publication = discovery.publish({name, kType, 45123, {{"role", "relay"}, {"id", "node-42"}}},
                                         [&](const std::string& e) { publishFailures.push_back(e); });

    auto found = recorder.waitFor(name, [](const BrowsedService&) { return true; });
    ASSERT_TRUE(found.has_value()) << "not browsed within the deadline";
    EXPECT_EQ(found->type, kType);
    EXPECT_EQ(found->domain, "local");
    EXPECT_EQ(found->port, 45123);
    EXPECT_TRUE(found->hasTxt);
    EXPECT_EQ(found->txt, (TxtRecord{{"role", "relay"}, {"id", "node-42"}}));
    EXPECT_FALSE(found->hostName.empty());
    boost::system::error_code ec;
    // The reported address must parse as an IPv4 or IPv6 address.
    boost::asio::ip::make_address(found->address, ec);
    EXPECT_FALSE(ec) << found->address;

    publication->updateTxt({{"role", "teacher"}, {"id", "node-42"}});
    // A later found() for the same name replaces the map entry, so this wait ends once the changed
    // TXT is seen.
    auto updated = recorder.waitFor(name, [](const BrowsedService& s) { return s.txt.at("role") == "teacher"; });
    ASSERT_TRUE(updated.has_value()) << "TXT update not seen";
    EXPECT_EQ(updated->port, 45123);

    // The system's own client sees the same service, TXT included.
    test_support::ChildProcess avahiBrowse({kAvahiBrowse, "-rpt", kType}, {});
    bool seen = false;
    // With -rpt avahi-browse resolves, prints parsable lines and terminates, so the loop ends when
    // its output ends. Only resolved lines ("=") for this name are checked, with the type in field
    // 4, the port in 8 and the TXT in 9.
    while (auto line = avahiBrowse.readLine(kDeadline)) {
        const auto fields = splitFields(*line);
        if (fields.size() >= 10 && fields[0] == "=" && fields[3] == name) {
            seen = true;
            EXPECT_EQ(fields[4], kType);
            EXPECT_EQ(fields[8], "45123");
            EXPECT_NE(fields[9].find("\"role=teacher\""), std::string::npos) << *line;
            EXPECT_NE(fields[9].find("\"id=node-42\""), std::string::npos) << *line;
        }
    }
    EXPECT_EQ(avahiBrowse.waitForExit(kDeadline), 0);
    EXPECT_TRUE(seen) << "avahi-browse did not list " << name;

    // Withdrawing the publication makes the browse report the service lost.
    publication.reset();
    EXPECT_TRUE(recorder.waitLost(name));
    EXPECT_TRUE(publishFailures.empty());
    EXPECT_TRUE(recorder.failures().empty());
}

// Both publications use one name: the daemon gives the second a " #2" suffix, and the ports show
// which one kept the name.
TEST_F(DiscoveryIntegrationTest, NameConflictTakesAlternativeName) {
    AvahiServiceDiscovery discovery;
    Recorder recorder;
    auto browsing = browse(discovery, recorder);
    const std::string name = uniqueName("tevorin-twin");
    auto first = discovery.publish({name, kType, 45124, {{"role", "student"}}}, nullptr);
    auto second = discovery.publish({name, kType, 45125, {{"role", "student"}}}, nullptr);

    auto original = recorder.waitFor(name, [](const BrowsedService&) { return true; });
    auto alternative = recorder.waitFor(name + " #2", [](const BrowsedService&) { return true; });
    ASSERT_TRUE(original.has_value());
    ASSERT_TRUE(alternative.has_value());
    EXPECT_EQ(original->port, 45124);
    EXPECT_EQ(alternative->port, 45125);
}

} // namespace
} // namespace tevorin::platform::linux_impl
