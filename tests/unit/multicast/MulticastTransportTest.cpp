/*
 * Tests MulticastTransport and its helpers at three levels. Pure functions cover interface
 * ranking, interface filtering, the group preference and link-address parsing. Real UDP sockets on
 * loopback carry messages from a sender to a receiver in the same process through a
 * ThreadExecutor. A ManualExecutor checks admission by counting queued work without running it.
 * Loopback tests share a fixture that installs a recording diag sink, picks a random group and a
 * free port per test, and creates transports through make(); optional gates drop chosen datagrams
 * on the send side, and Inbox waits with a timeout so a failure ends instead of hanging.
 */
#include "multicast/MulticastTransport.hpp"
#include "fakes/ManualExecutor.hpp"
#include "fakes/MemoryPreferenceStore.hpp"
#include "fakes/RecordingDiagSink.hpp"
#include "multicast/MulticastGroup.hpp"
#include "net/RelayFramePacket.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <dirent.h>
#include <netinet/in.h>
#include <random>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tevorin::multicast {
namespace {

using platform::InterfaceAddress;
using platform::fake::ManualExecutor;
using platform::fake::MemoryPreferenceStore;
using platform::fake::RecordingDiagSink;

std::uint32_t ip(const char* text) {
    in_addr address{};
    EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
    return address.s_addr;
}

// --- interface ranking ------------------------------------------------------------------------

struct RankingCase {
    const char* name;
    std::vector<LANInterfaceCandidate> candidates;
    const char* expected; // "0.0.0.0" = none
};

class InterfaceRankingTest : public testing::TestWithParam<RankingCase> {};

LANInterfaceCandidate lan(const char* name, const char* address, bool wired, bool primary, bool active = true) {
    // Leaves the sixth flag false, the one the loopback cases set, and omits the seventh, which
    // the virtual-bridge cases set.
    return LANInterfaceCandidate{name, ip(address), wired, primary, active, false};
}

TEST_P(InterfaceRankingTest, PicksTheFirstCandidateOfTheFirstRuleAnyMeets) {
    EXPECT_EQ(MulticastTransport::selectBestLANInterfaceAddr(GetParam().candidates), ip(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterfaceRankingTest,
    testing::Values(RankingCase{"WiredBeatsPrimaryWireless",
                                {lan("wlan0", "10.0.0.2", false, true), lan("eth1", "10.0.1.2", true, false)},
                                "10.0.1.2"},
                    RankingCase{"WiredPrimaryBeatsOtherWired",
                                {lan("eth0", "10.0.0.2", true, false), lan("eth1", "10.0.1.2", true, true)},
                                "10.0.1.2"},
                    RankingCase{"PrimaryWirelessBeatsOtherWireless",
                                {lan("wlan0", "10.0.0.2", false, false), lan("wlan1", "10.0.1.2", false, true)},
                                "10.0.1.2"},
                    RankingCase{"AnActiveLinkBeatsAWiredOneThatIsDown",
                                {lan("eth0", "10.0.0.2", true, true, false), lan("wlan0", "10.0.1.2", false, false)},
                                "10.0.1.2"},
                    RankingCase{
                        "AllDownWiredStillWins",
                        {lan("wlan0", "10.0.0.2", false, true, false), lan("eth0", "10.0.1.2", true, false, false)},
                        "10.0.1.2"},
                    RankingCase{"ListOrderBreaksTies",
                                {lan("eth0", "10.0.0.2", true, false), lan("eth1", "10.0.1.2", true, false)},
                                "10.0.0.2"},
                    RankingCase{"OnlyLinkLocalGivesNone", {lan("eth0", "169.254.3.4", true, true)}, "0.0.0.0"},
                    RankingCase{"UnusableAddressesAreSkipped",
                                {lan("eth0", "0.0.0.0", true, true), lan("eth1", "255.255.255.255", true, true),
                                 lan("wlan0", "10.0.0.9", false, false)},
                                "10.0.0.9"},
                    RankingCase{"LoopbackOnlyWhenNothingElse",
                                {LANInterfaceCandidate{"lo", ip("127.0.0.1"), false, false, true, true}},
                                "127.0.0.1"},
                    RankingCase{"LoopbackNeverBeatsALan",
                                {LANInterfaceCandidate{"lo", ip("127.0.0.1"), false, true, true, true},
                                 lan("wlan0", "10.0.0.2", false, false, false)},
                                "10.0.0.2"},
                    RankingCase{"NothingGivesNone", {}, "0.0.0.0"},
                    RankingCase{"AVirtualBridgeNeverBeatsARealInterface",
                                {LANInterfaceCandidate{"docker0", ip("172.17.0.1"), true, true, true, false, true},
                                 LANInterfaceCandidate{"virbr0", ip("192.168.122.1"), true, false, true, false, true},
                                 lan("wlan0", "10.0.0.2", false, false, false)},
                                "10.0.0.2"},
                    RankingCase{"VirtualOnlyWhenNothingElse",
                                {LANInterfaceCandidate{"veth0", ip("198.18.0.2"), true, false, true, false, true}},
                                "198.18.0.2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MulticastInterfaceCandidatesTest, KeepsUpRunningMulticastIPv4AndMarksThePrimary) {
    const auto item = [](const char* name, const char* address, bool multicast, bool up = true) {
        InterfaceAddress a;
        a.name = name;
        a.address = address;
        a.isUp = up;
        a.isRunning = up;
        a.isMulticast = multicast;
        a.isEthernet = std::string(name).starts_with("eth");
        a.isLoopback = std::string(name) == "lo";
        return a;
    };
    // Of six entries only eth0 and wlan1 remain: lo and tun0 lack the multicast flag, eth1 is
    // down, and wlan0 holds a link-local address.
    const auto candidates = MulticastTransport::lanInterfaceCandidates(
        {item("lo", "127.0.0.1", false), item("eth0", "198.18.0.2", true), item("eth1", "198.18.1.2", true, false),
         item("tun0", "198.18.2.2", false), item("wlan0", "169.254.1.1", true), item("wlan1", "198.18.3.2", true)},
        std::string("wlan1"));
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].name, "eth0");
    EXPECT_TRUE(candidates[0].isWiredEthernet);
    EXPECT_FALSE(candidates[0].isPrimary);
    EXPECT_EQ(candidates[1].name, "wlan1");
    // Only the entry named by the second argument is primary; the wired flag follows isEthernet,
    // which item sets for names starting with "eth".
    EXPECT_TRUE(candidates[1].isPrimary);
    EXPECT_FALSE(candidates[1].isWiredEthernet);
}

// --- group setting ----------------------------------------------------------------------------

TEST(MulticastGroupTest, UsesTheSettingOnlyWhenItIsAMulticastAddress) {
    auto sink = std::make_shared<RecordingDiagSink>();
    diag::DiagLog::install(sink);
    const struct {
        std::optional<std::string> setting;
        std::string group;
        bool logged;
    } cases[] = {
        {std::nullopt, "239.255.42.99", false},     {" \t239.1.2.3\n ", "239.1.2.3", false},
        {"224.0.0.251", "224.0.0.251", false},      {"", "239.255.42.99", false},
        {"letters", "239.255.42.99", true},         {"10.0.0.1", "239.255.42.99", true},
        {"255.255.255.255", "239.255.42.99", true}, {"239.1.2", "239.255.42.99", true},
        {"240.0.0.1", "239.255.42.99", true},
    };
    for (const auto& c : cases) {
        MemoryPreferenceStore store;
        // A fresh store per case; nothing is stored for the nullopt case.
        if (c.setting) store.setString(kMulticastGroupPreferenceKey, *c.setting);
        sink->clear();
        EXPECT_EQ(configuredMulticastGroup(store), c.group) << c.setting.value_or("(none)");
        EXPECT_EQ(sink->lines().size(), c.logged ? 1u : 0u) << c.setting.value_or("(none)");
    }
    MemoryPreferenceStore store;
    store.setString(kMulticastGroupPreferenceKey, "letters");
    sink->clear();
    configuredMulticastGroup(store);
    // The line names the rejected setting and the default group.
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"組播群組設定無效（letters），改用預設 239.255.42.99"});
    // Detaches the sink so later tests do not write into it.
    diag::DiagLog::install(nullptr);
}

// --- sockets on loopback ----------------------------------------------------------------------

std::uint16_t freeUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in sin_port lets the kernel choose a free port. getsockname reads it back, and the
    // socket is closed so the test can bind that port itself.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    close(fd);
    return ntohs(local.sin_port);
}

std::set<std::string> openDescriptors() {
    std::set<std::string> names;
    // Each entry of /proc/self/fd is an open descriptor; the directory's own descriptor is listed
    // too while it is open.
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir))
            names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

void sendUnicast(std::uint16_t port, util::ByteView datagram, const char* from = nullptr) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (from != nullptr) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, from, &source.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
    close(fd);
}

// Messages the receiver delivered, waited for with a generous bound (real sockets and threads).
class Inbox {
public:
    MulticastTransport::OnData handler() {
        return [this](util::Bytes message) {
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(message));
            arrived_.notify_all();
        };
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Returns false if fewer than count messages have arrived after 10 s, so a lost message
        // fails the test instead of hanging it.
        return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return messages_.size() >= count; });
    }
    std::vector<util::Bytes> messages() {
        std::lock_guard lock(mutex_);
        // Returns a copy, so callers can compare it while the receive thread keeps appending.
        return messages_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<util::Bytes> messages_;
};

// A strand stand-in that runs each task on its own thread, in order.
class ThreadExecutor final : public platform::Executor {
public:
    // The worker starts in the constructor. thread_ is declared last, so the mutex, condition and
    // queue it uses are constructed before it runs.
    ThreadExecutor() : thread_([this] { run(); }) {}
    ~ThreadExecutor() override {
        {
            std::lock_guard lock(mutex_);
            // The destructor only sets a flag: run() exits only once the queue is empty, so every
            // task posted before destruction still runs, which the descriptor test relies on.
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void post(platform::Task task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_all();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.erase(tasks_.begin());
            // Tasks are taken from the front, so they run in posting order. They run unlocked, so
            // a task can post more work without deadlocking.
            lock.unlock();
            task();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<platform::Task> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

util::Bytes pattern(std::size_t size, std::uint8_t seed) {
    util::Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return bytes;
}

util::Bytes videoFrame(std::size_t size, bool key) {
    util::Bytes frame = pattern(size, key ? 1 : 2);
    std::copy_n("FZHV", 4, frame.begin());
    // Byte 4 holds the key flag after the four-byte prefix. The seed differs too, so a key and a
    // non-key frame of the same size differ throughout.
    frame[4] = key ? 1 : 0;
    return frame;
}

class MulticastTransportLoopbackTest : public testing::Test {
protected:
    void SetUp() override {
        diag::DiagLog::install(sink);
        // A group of its own per test, so parallel runs never hear each other.
        std::random_device device;
        const auto salt = device();
        const std::string group =
            "239.254." + std::to_string(salt % 250 + 1) + "." + std::to_string(salt / 250 % 250 + 1);
        preferences->setString(kMulticastGroupPreferenceKey, group);
        port = freeUdpPort();
    }
    void TearDown() override { diag::DiagLog::install(nullptr); }

    std::shared_ptr<MulticastTransport> make(platform::ExecutorPtr queue, MulticastTransport::DatagramGate gate = {}) {
        // The callable returning 77 fixes the first message ID. A gate, when given, is asked about
        // each outgoing datagram and returns false to drop it.
        return MulticastTransport::create(
            {preferences, nullptr, std::move(queue), [] { return 77u; }, std::move(gate)});
    }

    std::shared_ptr<RecordingDiagSink> sink = std::make_shared<RecordingDiagSink>();
    std::shared_ptr<MemoryPreferenceStore> preferences = std::make_shared<MemoryPreferenceStore>();
    // The senders' queue; receivers are made with a null queue.
    std::shared_ptr<ThreadExecutor> sendQueue = std::make_shared<ThreadExecutor>();
    std::uint16_t port = 0;
    const std::string loopback = "127.0.0.1";
};

TEST_F(MulticastTransportLoopbackTest, MessagesOfEveryFramingArriveWhole) {
    Inbox inbox;
    auto receiver = make(nullptr);
    receiver->startReceiver(port, loopback, inbox.handler());
    ASSERT_TRUE(receiver->isRunning());
    auto sender = make(sendQueue);
    // nullopt leaves the group to the preference SetUp stored; the last argument names the
    // interface, loopback here.
    sender->startSender(port, std::nullopt, loopback);

    // One full chunk, one byte over, a small and a larger non-video message, and a 300,000-byte
    // keyframe, so every framing is used.
    const std::vector<util::Bytes> sent = {videoFrame(1360, true), videoFrame(1361, false), pattern(500, 3),
                                           pattern(2000, 4), videoFrame(300'000, true)};
    for (const auto& message : sent)
        sender->send(message);
    ASSERT_TRUE(inbox.waitFor(sent.size()));
    EXPECT_EQ(inbox.messages(), sent);
    const auto stats = sender->senderStats();
    // 300,000 bytes need 221 chunks of at most 1,360 bytes (220 × 1,360 = 299,200 falls short).
    // That makes 27 full groups of 8 and one of 5, hence 28 parity datagrams.
    EXPECT_EQ(stats.messagesAdmitted, sent.size());
    // 1 + (2 + parity) + raw + (2 + parity) + 221 chunks with 28 parity datagrams.
    EXPECT_EQ(stats.datagramsSent, 1u + 3u + 1u + 3u + 221u + 28u);
    // No failure; only which interface was joined.
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"組播接收已加入 " + receiver->group() + ":" +
                                                      std::to_string(port) + "（介面 127.0.0.1）"});
}

TEST_F(MulticastTransportLoopbackTest, OneLossPerGroupIsRepairedTwoLoseTheMessage) {
    // Drops the second chunk of every message, and the third too for the first message.
    auto firstID = std::make_shared<std::optional<std::uint32_t>>();
    // Returns false to drop, and inspects chunk datagrams only. The first chunk seen fixes the
    // first message's ID, which is held through a shared pointer so every copy of the gate sees
    // it.
    auto gate = [firstID](util::ByteView datagram) {
        if (datagram.size() < chunkHeaderSize || !util::hasMagic(datagram, chunkMagic)) return true;
        const auto id = util::readBe32(datagram, 4);
        if (!*firstID) *firstID = id;
        const auto index = util::readBe16(datagram, 8);
        // Index 1 is dropped for every message and index 2 only for the first, so the first loses
        // two chunks of group 0 and the second loses one.
        return !(index == 1 || (id == **firstID && index == 2));
    };
    Inbox inbox;
    auto receiver = make(nullptr);
    receiver->startReceiver(port, loopback, inbox.handler());
    auto sender = make(sendQueue, gate);
    sender->startSender(port, std::nullopt, loopback);

    const auto lost = videoFrame(20'000, true);
    auto repaired = videoFrame(20'000, true);
    // Byte 5 differs so the test can tell which message arrived.
    repaired[5] = 0xEE;
    sender->send(lost);
    sender->send(repaired);
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.messages(), std::vector<util::Bytes>{repaired});
    // Two drops from the first message plus one from the second.
    EXPECT_EQ(sender->senderStats().datagramsGated, 3u);
}

// With repair on, what parity cannot rebuild is asked for and sent again, and the picture keeps
// its order: the message after waits for the repaired one.
TEST_F(MulticastTransportLoopbackTest, WhatParityCannotRebuildIsAskedForAndComesBackInOrder) {
    // The first sending of the first message loses two chunks of one group; repairs get through.
    auto firstID = std::make_shared<std::optional<std::uint32_t>>();
    // Counts drops so that only the first two matching chunks are dropped; resent copies of
    // indices 1 and 2 then pass.
    auto dropped = std::make_shared<std::atomic<int>>(0);
    auto gate = [firstID, dropped](util::ByteView datagram) {
        if (datagram.size() < chunkHeaderSize || !util::hasMagic(datagram, chunkMagic)) return true;
        const auto id = util::readBe32(datagram, 4);
        if (!*firstID) *firstID = id;
        const auto index = util::readBe16(datagram, 8);
        return !(id == **firstID && (index == 1 || index == 2) && dropped->fetch_add(1) < 2);
    };
    auto sender = make(sendQueue, gate);
    sender->keepForRepair(true);
    sender->startSender(port, std::nullopt, loopback);
    Inbox inbox;
    std::mutex mutex;
    std::vector<RepairRequest> asked;
    auto receiver = make(nullptr);
    // Each request goes straight to sender->repair and is recorded. A non-empty lost list would
    // mean the receiver gave a message up, which no loss here should cause.
    receiver->setRepairHandler([&, sender](std::vector<RepairRequest> requests, std::vector<std::uint32_t> lost) {
        EXPECT_TRUE(lost.empty());
        std::lock_guard lock(mutex);
        for (auto& request : requests) {
            asked.push_back(request);
            sender->repair(std::move(request));
        }
    });
    receiver->startReceiver(port, loopback, inbox.handler());

    const auto first = videoFrame(20'000, true);
    auto second = videoFrame(20'000, false);
    second[5] = 0xEE;
    sender->send(first);
    sender->send(second);
    ASSERT_TRUE(inbox.waitFor(2));
    // second must wait for first, even though its own chunks all arrive.
    EXPECT_EQ(inbox.messages(), (std::vector<util::Bytes>{first, second}));
    std::lock_guard lock(mutex);
    // A slow machine may ask again before the first repair lands; never more than three times.
    ASSERT_GE(asked.size(), 1u);
    // The first request names exactly the two chunks the gate dropped.
    EXPECT_EQ(asked[0].chunks, (std::vector<std::uint16_t>{1, 2}));
    EXPECT_GE(sender->senderStats().chunksResent, 2u);
    // Each request resends two chunks, so 2 to 6 allows one to three requests.
    EXPECT_LE(sender->senderStats().chunksResent, 6u);
}

// A keyed stream takes the teacher's tagged messages only: a host that forges the teacher's
// address (here: the same address) with another key, or sends untagged, puts nothing in it; with
// repair on, a forged copy of a message gives way to the teacher's own.
TEST_F(MulticastTransportLoopbackTest, AKeyedStreamTakesOnlyMessagesTaggedWithItsKey) {
    MulticastTransport::MessageKey key{};
    key.fill(0x42);
    MulticastTransport::MessageKey otherKey{};
    otherKey.fill(0x43);
    for (const bool repairing : {false, true}) {
        SCOPED_TRACE(repairing ? "repairing" : "plain");
        auto teacher = make(sendQueue);
        teacher->setMessageKey(key);
        teacher->keepForRepair(true);
        teacher->startSender(port, std::nullopt, loopback);
        // The forger takes the ID the teacher's frame will have.
        auto forger = MulticastTransport::create(
            {preferences, nullptr, std::make_shared<ThreadExecutor>(), [] { return 78u; }, {}});
        forger->setMessageKey(otherKey);
        forger->startSender(port, std::nullopt, loopback);
        Inbox inbox;
        auto receiver = make(nullptr);
        receiver->setMessageKey(key);
        if (repairing)
            receiver->setRepairHandler([teacher](std::vector<RepairRequest> requests, std::vector<std::uint32_t>) {
                for (auto& request : requests)
                    teacher->repair(std::move(request));
            });
        receiver->startReceiver(port, loopback, inbox.handler());

        const auto small = pattern(300, 5); // would go raw; keyed, it is chunked to carry a tag
        const auto frame = videoFrame(5000, true);
        // Without repair, a forged parity for the ID could spoil the teacher's message (a loss, not a
        // takeover): there the forgery is one chunk. With repair, the teacher's copy comes again.
        auto forged = videoFrame(repairing ? 5000 : 1000, true);
        forged[7] = 0x99;
        // Sent from a plain socket straight to the port, with no tag.
        sendUnicast(port, pattern(200, 6)); // untagged
        forger->send(forged);
        // Both refused before the teacher sends: chunks of one ID from two senders would mix,
        // which costs the message (a repair brings it back) but is not what this shows.
        for (const auto until = std::chrono::steady_clock::now() + 5s;
             receiver->unauthenticatedMessages() < 2 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        // Sending starts after that poll, whether or not both refusals were seen within 5 s.
        teacher->send(small);
        teacher->send(frame);
        ASSERT_TRUE(inbox.waitFor(2));
        // Neither the untagged datagram nor the forged frame appears, only the teacher's two in
        // order.
        EXPECT_EQ(inbox.messages(), (std::vector<util::Bytes>{small, frame}));
        EXPECT_GE(receiver->unauthenticatedMessages(), 2u);
        // All three are stopped so the next pass can bind the same port and group again.
        receiver->stop();
        teacher->stop();
        forger->stop();
    }
}

// Multicast takes datagrams from anyone: once told the teacher's address, the receiver takes only
// its datagrams, and those of any other host never reach the reassembler.
TEST_F(MulticastTransportLoopbackTest, OnlyTheAllowedSendersDatagramsAreTaken) {
    Inbox inbox;
    auto receiver = make(nullptr);
    receiver->setAllowedSource("127.0.0.1:4477");
    receiver->startReceiver(port, loopback, inbox.handler());
    const auto forged = pattern(300, 9);
    for (int i = 0; i < 3; ++i)
        sendUnicast(port, forged, "127.0.0.2");
    const auto real = pattern(200, 2);
    sendUnicast(port, real, "127.0.0.1");
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.messages(), std::vector<util::Bytes>{real});
    EXPECT_EQ(receiver->foreignDatagrams(), 3u);

    // The next start follows the setting; none takes every sender again.
    receiver->setAllowedSource(std::nullopt);
    Inbox open;
    // startReceiver again on the running receiver, with a new handler and no allowed source.
    receiver->startReceiver(port, loopback, open.handler());
    sendUnicast(port, forged, "127.0.0.2");
    ASSERT_TRUE(open.waitFor(1));
    EXPECT_EQ(open.messages(), std::vector<util::Bytes>{forged});
}

// The join is source-specific: a classmate's group datagrams do not even reach the socket, where
// a plain join would hand them to the receive loop to be counted and dropped.
TEST_F(MulticastTransportLoopbackTest, TheGroupIsJoinedForTheAllowedSenderOnly) {
    const auto sendToGroup = [this](util::ByteView datagram, const char* from) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, from, &source.sin_addr);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
        in_addr interface {};
        inet_pton(AF_INET, loopback.c_str(), &interface);
        // IP_MULTICAST_IF sends the group datagram out over loopback, where the receiver joined.
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        // The group is the one SetUp stored in the preferences.
        inet_pton(AF_INET, preferences->string(kMulticastGroupPreferenceKey)->c_str(), &target.sin_addr);
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
        close(fd);
    };
    Inbox inbox;
    auto receiver = make(nullptr);
    receiver->setAllowedSource("127.0.0.1:4477");
    receiver->startReceiver(port, loopback, inbox.handler());
    sendToGroup(pattern(300, 9), "127.0.0.2");
    const auto real = pattern(200, 2);
    sendToGroup(real, "127.0.0.1");
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.messages(), std::vector<util::Bytes>{real});
    EXPECT_EQ(receiver->foreignDatagrams(), 0u);
}

TEST(MulticastLinkAddressTest, TheIPv4OfEveryFormALinkGives) {
    const auto ip = [](const char* text) {
        in_addr a{};
        inet_pton(AF_INET, text, &a);
        return a.s_addr;
    };
    // Each form yields its IPv4 part in network order. An IPv6 address that is not v4-mapped, a
    // host name, an incomplete dotted address and the empty string give nullopt.
    EXPECT_EQ(ipv4OfLinkAddress("198.18.0.7"), ip("198.18.0.7"));
    EXPECT_EQ(ipv4OfLinkAddress("198.18.0.7:4477"), ip("198.18.0.7"));
    EXPECT_EQ(ipv4OfLinkAddress("[::ffff:198.18.0.7]:4477"), ip("198.18.0.7"));
    EXPECT_EQ(ipv4OfLinkAddress("::ffff:198.18.0.7"), ip("198.18.0.7"));
    for (const char* none : {"", "[fd00::1]:4477", "teacher.local:4477", "198.18.0", "fd00::1"})
        EXPECT_EQ(ipv4OfLinkAddress(none), std::nullopt) << none;
}

TEST_F(MulticastTransportLoopbackTest, GarbageAndEmptyDatagramsDoNotStopTheReceiver) {
    Inbox inbox;
    auto receiver = make(nullptr);
    receiver->startReceiver(port, loopback, inbox.handler());
    // A fixed seed, so the junk is the same on every run.
    std::mt19937 random(7);
    sendUnicast(port, {});
    for (int i = 0; i < 2000; ++i) {
        util::Bytes junk(random() % 1500);
        for (auto& byte : junk)
            byte = static_cast<std::uint8_t>(random());
        // Every other datagram of at least 16 bytes starts with one of the two four-byte prefixes,
        // in turn.
        if (i % 2 == 0 && junk.size() >= 16) std::copy_n(i % 4 == 0 ? "FZMC" : "FZFE", 4, junk.begin());
        sendUnicast(port, junk);
    }
    auto sender = make(sendQueue);
    sender->startSender(port, std::nullopt, loopback);
    const auto frame = videoFrame(50'000, true);
    sender->send(frame);
    ASSERT_TRUE(inbox.waitFor(1));
    // Raw junk is delivered as such (the consumers sort by magic); the frame must be among it.
    bool found = false;
    // Junk may fill the inbox first, so the search waits for one more message at a time, for up to
    // 100 rounds of at most 10 s each.
    for (std::size_t tries = 0; tries < 100 && !found; ++tries) {
        for (const auto& m : inbox.messages())
            found = found || m == frame;
        if (!found) inbox.waitFor(inbox.messages().size() + 1);
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(receiver->isRunning());
}

TEST_F(MulticastTransportLoopbackTest, RestartAndStopCloseEveryDescriptorOnce) {
    const auto before = openDescriptors();
    Inbox first, second;
    auto receiver = make(nullptr);
    receiver->startReceiver(port, loopback, first.handler());
    // Starting again replaces the first receiver, so only second's handler gets the message.
    receiver->startReceiver(port, loopback, second.handler());
    auto sender = make(sendQueue);
    sender->startSender(port, std::nullopt, loopback);
    sender->send(pattern(100, 9));
    ASSERT_TRUE(second.waitFor(1));
    EXPECT_TRUE(first.messages().empty());
    receiver->stop();
    EXPECT_FALSE(receiver->isRunning());
    sender->stop();
    // The sender's last reference goes before the queue's, so the close it posted is left for
    // ThreadExecutor to run as it drains on destruction.
    sender.reset();
    sendQueue.reset(); // runs the queued close
    // A subset: a thread of an earlier test may still be closing its own descriptors.
    const auto after = openDescriptors();
    // std::includes needs both ranges sorted, which std::set gives. It holds when every descriptor
    // open now was already open before.
    EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()));
}

TEST_F(MulticastTransportLoopbackTest, StopFromInsideOnDataEndsDelivery) {
    std::mutex mutex;
    std::condition_variable stopped;
    int calls = 0;
    std::shared_ptr<MulticastTransport> receiver = make(nullptr);
    // A weak_ptr, so the handler holds no owning reference to the transport it stops.
    std::weak_ptr<MulticastTransport> weak = receiver;
    receiver->startReceiver(port, loopback, [&](util::Bytes) {
        // stop() runs inside the delivery callback itself.
        if (auto self = weak.lock()) self->stop();
        std::lock_guard lock(mutex);
        ++calls;
        stopped.notify_all();
    });
    sendUnicast(port, pattern(10, 1));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(stopped.wait_for(lock, std::chrono::seconds(10), [&] { return calls == 1; }));
    }
    EXPECT_FALSE(receiver->isRunning());
    // Sent after stop. It must not reach the handler, which calls still being 1 after the reset
    // confirms.
    sendUnicast(port, pattern(10, 2));
    receiver.reset();
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, 1);
}

TEST_F(MulticastTransportLoopbackTest, ABusyPortFailsTheStartWithItsLine) {
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // Bound on every local address (sin_addr is zero) before the receiver starts, and the test
    // expects this to make the receiver's start fail.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    auto receiver = make(nullptr);
    receiver->startReceiver(port, loopback, [](util::Bytes) {});
    EXPECT_FALSE(receiver->isRunning());
    // The failure line names the busy port.
    EXPECT_TRUE(sink->contains("組播接收啟動失敗（埠 " + std::to_string(port) + "）"));
    close(holder);
}

TEST(MulticastTransportAdmissionTest, InterFramesWaitFourDeepEverythingElseSixteen) {
    auto queue = std::make_shared<ManualExecutor>();
    auto preferences = std::make_shared<MemoryPreferenceStore>();
    auto transport = MulticastTransport::create({preferences, nullptr, queue, [] { return 5u; }, {}});
    transport->send(videoFrame(100, true)); // no socket yet: dropped
    EXPECT_EQ(queue->pendingCount(), 0u);

    transport->startSender(freeUdpPort(), "239.254.0.1", "127.0.0.1");
    for (int i = 0; i < 6; ++i)
        transport->send(videoFrame(100, false));
    // Non-key video frames are admitted four deep: 6 sent, 4 queued, 2 refused.
    EXPECT_EQ(queue->pendingCount(), 4u);
    const util::Bytes t2 = net::RelayFramePacket{0, 1, 2, videoFrame(5, true)}.pack(); // a tiered keyframe
    for (int i = 0; i < 20; ++i)
        transport->send(i % 2 == 0 ? t2 : pattern(40, 1));
    EXPECT_EQ(queue->pendingCount(), 16u);
    // 1 for the send before startSender, 2 non-key frames and 8 of the mixed twenty: 27 sends
    // minus 16 queued.
    EXPECT_EQ(transport->senderStats().messagesRefused, 1u + 2u + 8u);

    // Work admitted before a stop finds a new generation and sends nothing; the socket closes after it.
    transport->stop();
    queue->runUntilIdle();
    EXPECT_EQ(transport->senderStats().datagramsSent, 0u);
    transport->send(pattern(40, 2));
    // After stop, sends are not even queued.
    EXPECT_EQ(queue->pendingCount(), 0u);
}

TEST(MulticastTransportAdmissionTest, AnUnusableSenderLogsOnceAndDropsSilently) {
    auto sink = std::make_shared<RecordingDiagSink>();
    diag::DiagLog::install(sink);
    auto queue = std::make_shared<ManualExecutor>();
    // Null preferences; the group text passed below is not an address.
    auto transport = MulticastTransport::create({nullptr, nullptr, queue, [] { return 5u; }, {}});
    transport->startSender(7100, "not-a-group");
    for (int i = 0; i < 10; ++i)
        transport->send(pattern(40, 1));
    // A sender that failed to start queues nothing.
    EXPECT_EQ(queue->pendingCount(), 0u);
    // Exactly one line for the failure, naming port 7100, and none for the ten dropped sends.
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"組播發送端建立失敗（埠 7100）"});
    diag::DiagLog::install(nullptr);
}

} // namespace
} // namespace tevorin::multicast
