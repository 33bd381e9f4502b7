#include "core/LinkHub.hpp"
#include "app/NullMediaComponents.hpp"
#include "core/CommandDispatcher.hpp"
#include "core/MulticastProbeController.hpp"
#include "core/RelayModeController.hpp"
#include "core/StudentNode.hpp"
#include "device/BrightnessManager.hpp"
#include "device/DeviceActions.hpp"
#include "device/DisplayKeepAlive.hpp"
#include "device/WiFiMonitor.hpp"
#include "fakes/FakeActivityInhibitor.hpp"
#include "fakes/FakeBrightnessBackend.hpp"
#include "fakes/FakeHttpClient.hpp"
#include "fakes/FakeNetworkInfo.hpp"
#include "fakes/FakePowerControl.hpp"
#include "fakes/FakeProcessRunner.hpp"
#include "fakes/ManualClock.hpp"
#include "fakes/ManualExecutor.hpp"
#include "fakes/ManualTimerFactory.hpp"
#include "fakes/MemoryPreferenceStore.hpp"
#include "fakes/MemoryServiceDiscovery.hpp"
#include "fakes/RecordingDiagSink.hpp"
#include "kiosk/HeadlessKioskController.hpp"
#include "net/PeerConnection.hpp"
#include "support/Ports.hpp"
#include "support/TempDir.hpp"
#include "util/Text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace tevorin;
using protocol::CommandMessage;
using protocol::CommandType;

namespace {

// Records what the dispatcher answers on a link.
class RecordingChannel final : public net::CommandChannel {
public:
    void send(const CommandMessage& message) override { sent.push_back(message); }
    bool isClosedState() const override { return closed; }
    std::string remoteAddress() const override { return "198.18.0.7:4477"; }
    std::vector<CommandMessage> sent;
    bool closed = false;
};

class ScriptedPrompter final : public kiosk::QuitPrompter {
public:
    void showCannotQuit(const std::string&) override {}
    std::optional<std::string> askQuitPassword(const std::string&) override { return std::nullopt; }
    void showWrongPassword() override {}
};

class LinkHubTest : public ::testing::Test {
protected:
    LinkHubTest() {
        std::filesystem::create_directories(home.path() / "Documents");
        std::filesystem::create_directories(home.path() / "Downloads");
        std::ofstream(home.path() / "Documents" / "essay.txt") << "x";
        deviceActions = std::make_unique<device::DeviceActions>(
            device::DeviceActions::Dependencies{.power = power,
                                                .processes = processes,
                                                .applicationDirectories = {},
                                                .homeDirectory = home.path().string(),
                                                .userDirsFile = home.file("user-dirs.dirs"),
                                                .mainExecutor = main,
                                                .workerExecutor = worker,
                                                .appendLog = [this](const std::string& line) { log.append(line); },
                                                .brightness = &brightness});
        createListener({"tevorin-student", "--student-name", "Alice", "--port", "0"});
    }

    void createListener(const std::vector<std::string>& arguments) {
        media = core::MediaRouter::create({
            .mainExecutor = main,
            .log = log,
            .preferences = prefs,
            .keepAlive = keepAlive,
            .frames = *frames,
            .videoPipeline = video,
            .ravivAvavPlayer = player,
            .audioPlayer = pcm,
            .multicastAudio = multicastAudio,
            .multicastVideo = multicastVideo,
            .requestKeyframe =
                [this] {
                    ++keyframeRequests;
                    if (hub) hub->sendKeyframeRequestToTeacher();
                },
            .streamKeyFor =
                [](std::string_view nonce) { return protocol::ClassroomAuth::streamKeyWithPIN(nonce, "4829"); },
            .requestRepair =
                [this](const std::string& linkAddress, const multicast::RepairRequest& request) {
                    repairs.emplace_back(linkAddress, request);
                },
        });
        media->start();
        probe = core::MulticastProbeController::create({
            .mainExecutor = main,
            .clock = clock,
            .timers = timers,
            .preferences = prefs,
            .log = log,
            .receiver = probeReceiver,
            .makeMessage =
                [this](CommandType type, std::optional<std::string> payload) {
                    return CommandMessage(auth, type, "sim-Alice", "Alice", std::move(payload));
                },
        });
        options = core::StudentLaunchOptions::fromCommandLine(arguments);
        const net::PeerConnection::Dependencies linkDependencies{
            .io = io, .commandExecutor = main, .auth = auth, .clock = clock, .sharedExecutor = main};
        relayMode = core::RelayModeController::create({
            .mainExecutor = main,
            .relayControlQueue = relay,
            .linkDependencies = linkDependencies,
            .timers = timers,
            .discovery = discovery,
            .log = log,
            .media = *media,
            .openLink = openLink(),
            .obeyRelayed =
                [this](const CommandMessage& message) {
                    if (dispatcher) dispatcher->handleRelayed(message);
                },
            .deviceID = "sim-Alice",
            .deviceName = "Alice",
            .options = options,
        });
        hub = core::LinkHub::create(
            {
                .linkDependencies = linkDependencies,
                .timers = timers,
                .discovery = discovery,
                .log = log,
                .deviceID = "sim-Alice",
                .wiFiMonitor = &wiFi,
                .localIPAddress = [] { return std::string("192.0.2.7"); },
                .media = *media,
                .relay = *relayMode,
                .dispatch =
                    [this](const CommandMessage& message, const std::shared_ptr<net::CommandChannel>& link) {
                        if (dispatcher) dispatcher->handle(message, link);
                    },
                .openLink = openLink(),
                .ownHosts =
                    [] {
                        return std::vector<std::string>{"192.0.2.7", "2001:db8::7", "alice-pc"};
                    },
            },
            options);
        kioskFollow = core::StudentNode::followKiosk(kiosk, hub, log, main);
        dispatcher = core::CommandDispatcher::create({
            .mainExecutor = main,
            .blockingExecutor = worker,
            .timers = timers,
            .log = log,
            .kiosk = kiosk,
            .kioskConfig = kioskConfig,
            .quitGuard = quitGuard,
            .device = *deviceActions,
            .links = *hub,
            .streams = *media,
            .probe = *probe,
            .terminateApplication = [this] { ++terminations; },
        });
    }

    std::function<std::shared_ptr<net::PeerConnection>(const std::string&, std::uint16_t)> openLink() {
        return [this](const std::string& host, std::uint16_t port) {
            dialled.emplace_back(host, port);
            if (!makeLinks) return std::shared_ptr<net::PeerConnection>();
            // `io` never runs: the link is made but never dials.
            auto link = net::PeerConnection::makeClient({io, main, auth, clock, main, &timers}, host, port);
            links.push_back(link);
            return link;
        };
    }
    CommandMessage message(CommandType type, std::optional<std::string> payload = std::nullopt) {
        return CommandMessage(auth, type, "teacher-1", "Ms Lin", std::move(payload));
    }
    void dispatch(CommandType type, std::optional<std::string> payload = std::nullopt) {
        dispatcher->handle(message(type, std::move(payload)), channel);
        pump();
    }
    // Main-thread work, the blocking work it handed to the worker, and the results posted back.
    void pump() {
        while (main->runUntilIdle() + worker->runUntilIdle() + relay->runUntilIdle() > 0) {
        }
    }
    bool logged(const std::string& line) const {
        const auto& lines = log.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    test_support::TempDir home;
    boost::asio::io_context io;
    std::shared_ptr<platform::fake::ManualExecutor> main = std::make_shared<platform::fake::ManualExecutor>();
    std::shared_ptr<platform::fake::ManualExecutor> worker = std::make_shared<platform::fake::ManualExecutor>();
    std::shared_ptr<platform::fake::ManualExecutor> relay = std::make_shared<platform::fake::ManualExecutor>();
    platform::fake::ManualClock clock{std::chrono::system_clock::now()};
    platform::fake::ManualTimerFactory timers{clock};
    platform::fake::MemoryPreferenceStore prefs;
    protocol::ClassroomAuth auth{{}, &prefs, clock};
    platform::fake::MemoryServiceDiscovery discovery;
    kiosk::KioskConfig kioskConfig{prefs};
    std::shared_ptr<video::BroadcastFrameSink> frames = video::BroadcastFrameSink::create(main);
    kiosk::HeadlessKioskController kiosk{kioskConfig};
    ScriptedPrompter prompter;
    kiosk::QuitGuard quitGuard{prompter, [] { return false; }};
    std::shared_ptr<platform::fake::FakePowerControl> power = std::make_shared<platform::fake::FakePowerControl>();
    std::shared_ptr<platform::fake::FakeProcessRunner> processes =
        std::make_shared<platform::fake::FakeProcessRunner>();
    platform::fake::FakeBrightnessBackend brightnessBackend;
    device::BrightnessManager brightness{&brightnessBackend};
    platform::fake::FakeActivityInhibitor inhibitor;
    device::DisplayKeepAlive keepAlive{inhibitor};
    std::unique_ptr<device::DeviceActions> deviceActions;
    std::shared_ptr<platform::fake::FakeNetworkInfo> network = std::make_shared<platform::fake::FakeNetworkInfo>();
    device::WiFiMonitor wiFi{network, timers, main, worker};
    std::shared_ptr<app::NullVideoPipeline> video = std::make_shared<app::NullVideoPipeline>();
    std::shared_ptr<app::NullRavivAvavPlayer> player = std::make_shared<app::NullRavivAvavPlayer>();
    std::shared_ptr<app::NullBroadcastAudioPlayer> pcm = std::make_shared<app::NullBroadcastAudioPlayer>();
    std::shared_ptr<app::NullMulticastReceiver> multicastAudio = std::make_shared<app::NullMulticastReceiver>("audio");
    std::shared_ptr<app::NullMulticastReceiver> probeReceiver = std::make_shared<app::NullMulticastReceiver>("probe");
    std::shared_ptr<app::NullMulticastReceiver> multicastVideo = std::make_shared<app::NullMulticastReceiver>("video");
    int keyframeRequests = 0;
    std::vector<std::pair<std::string, multicast::RepairRequest>> repairs;
    int terminations = 0;
    std::vector<std::pair<std::string, std::uint16_t>> dialled;
    bool makeLinks = false;
    std::vector<std::shared_ptr<net::PeerConnection>> links;
    core::InAppLog log;
    std::shared_ptr<core::MediaRouter> media;
    std::shared_ptr<core::MulticastProbeController> probe;
    core::StudentLaunchOptions options;
    std::shared_ptr<core::RelayModeController> relayMode;
    std::shared_ptr<core::LinkHub> hub;
    std::shared_ptr<core::CommandDispatcher> dispatcher;
    std::vector<util::ScopedConnection> kioskFollow;
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
};

TEST_F(LinkHubTest, GreetingsAreAnsweredAndAudioChannelsAreMarked) {
    dispatch(CommandType::hello, "teacher");
    dispatch(CommandType::hello);
    EXPECT_TRUE(logged("收到握手（teacher）"));
    EXPECT_TRUE(logged("收到握手（教師）"));
    ASSERT_EQ(channel->sent.size(), 2u);
    EXPECT_EQ(channel->sent[0].type(), CommandType::helloAck);
    EXPECT_EQ(channel->sent[0].payload(), "student");
    EXPECT_EQ(channel->sent[0].senderID(), "sim-Alice");
    EXPECT_EQ(channel->sent[0].senderName(), "Alice");

    dispatch(CommandType::hello, "audio");
    dispatch(CommandType::hello, "audio");
    EXPECT_EQ(hub->audioPeerCount(), 1u);
    EXPECT_TRUE(logged("音訊通道已建立"));
    EXPECT_EQ(channel->sent.size(), 2u) << "an audio greeting gets no answer";
}

TEST_F(LinkHubTest, PingIsAnsweredWithItsPayload) {
    dispatch(CommandType::ping, "42");
    dispatch(CommandType::ping);
    ASSERT_EQ(channel->sent.size(), 2u);
    EXPECT_EQ(channel->sent[0].type(), CommandType::pong);
    EXPECT_EQ(channel->sent[0].payload(), "42");
    EXPECT_FALSE(channel->sent[1].payload());
}

TEST_F(LinkHubTest, LockAndUnlockDriveTheKioskAndThePublishedState) {
    hub->start();
    main->runUntilIdle();
    dispatch(CommandType::lock);
    EXPECT_TRUE(logged("收到鎖定指令"));
    EXPECT_TRUE(kiosk.isLocked());
    EXPECT_TRUE(hub->status().isLocked);
    EXPECT_TRUE(kioskConfig.isLockPersisted());
    dispatch(CommandType::unlock);
    EXPECT_TRUE(logged("收到解鎖指令"));
    EXPECT_FALSE(hub->status().isLocked);
    EXPECT_TRUE(channel->sent.empty());
}

struct BrightnessCase {
    const char* payload;
    std::optional<float> applied;
    const char* line;
};

class BrightnessDispatch : public LinkHubTest, public ::testing::WithParamInterface<BrightnessCase> {};

TEST_P(BrightnessDispatch, ClampsTheDeviceButLogsTheRequest) {
    dispatch(CommandType::setBrightness, std::string(GetParam().payload));
    if (GetParam().applied) {
        ASSERT_EQ(brightnessBackend.levelsSet.size(), 1u);
        EXPECT_FLOAT_EQ(brightnessBackend.levelsSet[0], *GetParam().applied);
        EXPECT_TRUE(logged(GetParam().line));
    } else {
        EXPECT_TRUE(brightnessBackend.levelsSet.empty());
        EXPECT_TRUE(log.lines().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrightnessDispatch,
    ::testing::Values(BrightnessCase{"0.5", 0.5f, "收到亮度指令：50%"},
                      BrightnessCase{"1.5", 1.0f, "收到亮度指令：150%"}, BrightnessCase{"0", 0.02f, "收到亮度指令：0%"},
                      BrightnessCase{"+0.25", 0.25f, "收到亮度指令：25%"}, BrightnessCase{"abc", std::nullopt, ""},
                      BrightnessCase{" 0.5", std::nullopt, ""}, BrightnessCase{"inf", std::nullopt, ""},
                      BrightnessCase{"nan", std::nullopt, ""},
                      // The hundredfold does not fit the logged 64-bit integer.
                      BrightnessCase{"1e17", std::nullopt, ""}, BrightnessCase{"-1e17", std::nullopt, ""},
                      BrightnessCase{"9.2e16", 1.0f, "收到亮度指令：9200000336658432000%"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(LinkHubTest, WipeAnswersWithTheResultText) {
    dispatcher->handle(message(CommandType::deleteAllFiles), channel);
    main->runUntilIdle();
    EXPECT_TRUE(std::filesystem::exists(home.path() / "Documents" / "essay.txt")) << "the main thread never wipes";
    EXPECT_TRUE(channel->sent.empty());
    pump();
    const std::string expected = "Documents：刪除 1 項 | Downloads：刪除 0 項 | 清空完成：共刪除 1 項";
    EXPECT_TRUE(logged("收到清空文件指令（Documents + Downloads）"));
    EXPECT_TRUE(logged(expected));
    ASSERT_EQ(channel->sent.size(), 1u);
    EXPECT_EQ(channel->sent[0].type(), CommandType::wipeResult);
    EXPECT_EQ(channel->sent[0].payload(), expected);
    EXPECT_TRUE(std::filesystem::exists(home.path() / "Documents"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Documents" / "essay.txt"));
}

TEST_F(LinkHubTest, TeacherPasswordIsStoredOnlyWhenLongEnough) {
    dispatch(CommandType::setAdminPassword, "short");
    EXPECT_TRUE(logged("管理員密碼設定失敗：管理員密碼需至少 8 個字元"));
    EXPECT_FALSE(kioskConfig.hasAdminPassword());
    // Decomposed Hangul: seven code points, three characters.
    dispatch(CommandType::setAdminPassword, std::string("\u1100\u1161\u11A8\u1102\u1161\u1103\u1161"));
    EXPECT_EQ(log.lines().back(), "管理員密碼設定失敗：管理員密碼需至少 8 個字元");
    EXPECT_FALSE(kioskConfig.hasAdminPassword());

    dispatcher->handle(message(CommandType::setAdminPassword, std::string("long-enough")), channel);
    main->runUntilIdle();
    EXPECT_FALSE(kioskConfig.hasAdminPassword()) << "hashing waits for the worker";
    worker->runUntilIdle();
    EXPECT_TRUE(kioskConfig.hasAdminPassword()) << "hashed and stored on the worker";
    EXPECT_FALSE(logged("已接收教師端下發的管理員密碼")) << "reported back on the main thread";
    main->runUntilIdle();
    EXPECT_TRUE(logged("已接收教師端下發的管理員密碼"));
    EXPECT_TRUE(kioskConfig.verify("long-enough"));
    // The clear-text password never reaches either log.
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find("long-enough"), std::string::npos);
}

TEST_F(LinkHubTest, TeacherPasswordTheStoreRefusesIsReportedAsAFailure) {
    prefs.refuseWrites(true);
    dispatch(CommandType::setAdminPassword, "long-enough");
    EXPECT_EQ(std::vector<std::string>(log.lines().begin(), log.lines().end()),
              std::vector<std::string>{"管理員密碼設定失敗：偏好設定無法寫入"});
    EXPECT_FALSE(kioskConfig.hasAdminPassword());
}

TEST_F(LinkHubTest, TeacherPasswordsWaitingForTheWorkerAreBounded) {
    for (int i = 0; i <= core::CommandDispatcher::kMaxPendingPasswordHashes; ++i) {
        dispatcher->handle(message(CommandType::setAdminPassword, "password-" + std::to_string(i)), channel);
    }
    main->runUntilIdle();
    EXPECT_EQ(worker->pendingCount(), static_cast<std::size_t>(core::CommandDispatcher::kMaxPendingPasswordHashes));
    EXPECT_EQ(std::vector<std::string>(log.lines().begin(), log.lines().end()),
              std::vector<std::string>{"管理員密碼設定失敗：上一個密碼仍在處理中"});
    pump();
    EXPECT_TRUE(
        kioskConfig.verify("password-" + std::to_string(core::CommandDispatcher::kMaxPendingPasswordHashes - 1)))
        << "the last accepted password wins";
    dispatch(CommandType::setAdminPassword, "password-again");
    EXPECT_TRUE(kioskConfig.verify("password-again"));
}

// The picture's receiver asks the teacher that started the stream, and nobody else, for what it
// lost; a message lost for good asks for a keyframe at once. Once the stream stops, nothing is asked.
TEST_F(LinkHubTest, LostMulticastChunksAreAskedOfTheStreamsTeacher) {
    dispatch(CommandType::streamStart, "multicast");
    const auto repair = multicastVideo->repairHandler();
    ASSERT_TRUE(repair);
    repair({{41, {2, 3}}, {42, {}}}, {});
    main->runUntilIdle();
    EXPECT_EQ(repairs, (std::vector<std::pair<std::string, multicast::RepairRequest>>{{"198.18.0.7:4477", {41, {2, 3}}},
                                                                                      {"198.18.0.7:4477", {42, {}}}}));
    EXPECT_EQ(keyframeRequests, 0);
    repair({}, {41});
    main->runUntilIdle();
    EXPECT_EQ(keyframeRequests, 1);
    dispatch(CommandType::streamStop);
    repair({{43, {0}}}, {43});
    main->runUntilIdle();
    EXPECT_EQ(repairs.size(), 2u);
    EXPECT_EQ(keyframeRequests, 1);
}

// A teacher's nonce before "streamStart" keys that stream, and only that one, on both receivers.
TEST_F(LinkHubTest, AStreamKeyFromTheTeacherKeysTheNextMulticastStreamOnly) {
    const std::string nonce = "00112233445566778899aabbccddeeff";
    dispatch(CommandType::streamKey, nonce);
    dispatch(CommandType::streamStart, "multicast");
    const auto key = protocol::ClassroomAuth::streamKeyWithPIN(nonce, "4829");
    ASSERT_TRUE(key);
    EXPECT_EQ(multicastVideo->messageKey(), key);
    EXPECT_EQ(multicastAudio->messageKey(), key);
    dispatch(CommandType::streamStart, "multicast");
    EXPECT_EQ(multicastVideo->messageKey(), std::nullopt) << "a stream started without a key takes none";
    dispatch(CommandType::streamKey, "not hexadecimal");
    dispatch(CommandType::streamStart, "multicast");
    EXPECT_EQ(multicastAudio->messageKey(), std::nullopt);
}

// Forwarded by a relay, the stream comes from the teacher's host, not the relay's: no address to
// hold the senders to, but the stream's key still decides.
TEST_F(LinkHubTest, AMulticastStreamStartedThroughARelayTakesTheTeachersDatagramsByKey) {
    const std::string nonce = "00112233445566778899aabbccddeeff";
    media->setStreamKey(nonce, "198.18.0.9:4477");
    media->startStream("multicast", "198.18.0.9:4477", true);
    EXPECT_EQ(multicastVideo->allowedSource(), std::nullopt);
    EXPECT_EQ(multicastAudio->allowedSource(), std::nullopt);
    EXPECT_EQ(multicastVideo->messageKey(), protocol::ClassroomAuth::streamKeyWithPIN(nonce, "4829"));
    media->startStream("multicast", "198.18.0.9:4477", false);
    EXPECT_EQ(multicastVideo->allowedSource(), "198.18.0.9:4477");
}

TEST_F(LinkHubTest, StreamStartAndStopBalanceTheKeepAliveAndReceivers) {
    dispatch(CommandType::streamStart, "multicast");
    dispatch(CommandType::streamStart, "multicast");
    EXPECT_TRUE(logged("組播畫面與音訊接收已啟動（239.255.42.99:7100）"));
    EXPECT_TRUE(media->status().isBroadcasting);
    EXPECT_TRUE(multicastAudio->isRunning());
    EXPECT_EQ(multicastAudio->allowedSource(), "198.18.0.7:4477") << "another host may send the stream";
    EXPECT_EQ(keepAlive.referenceCount(), 1);
    const auto generation = frames->currentDeliveryGeneration();
    dispatch(CommandType::streamStop);
    EXPECT_GT(frames->currentDeliveryGeneration(), generation) << "stopping streams clears the broadcast image";
    EXPECT_FALSE(media->status().isBroadcasting);
    EXPECT_FALSE(multicastAudio->isRunning());
    EXPECT_EQ(keepAlive.referenceCount(), 0);

    prefs.setString("tevorin.multicast.group", "239.1.2.3");
    dispatch(CommandType::streamStart);
    EXPECT_TRUE(logged("單播高清畫面接收已啟動（H.264 硬解 over WebSocket）"));
    EXPECT_FALSE(multicastAudio->isRunning());
    dispatch(CommandType::streamStart, "multicast");
    EXPECT_TRUE(logged("組播畫面與音訊接收已啟動（239.1.2.3:7100）"));
}

TEST_F(LinkHubTest, PowerCommandsAuthoriseTheQuitUnlockAndEndTheApp) {
    hub->start();
    dispatch(CommandType::lock);
    power->script(platform::PowerMechanism::sessionManager, platform::PowerAttemptResult::failure("denied"));
    power->script(platform::PowerMechanism::serviceManager, platform::PowerAttemptResult::success());
    dispatcher->handle(message(CommandType::restart), channel);
    main->runUntilIdle();
    EXPECT_TRUE(logged("收到重新啟動指令"));
    EXPECT_TRUE(quitGuard.isAuthorizedToQuit());
    EXPECT_FALSE(kiosk.isLocked());
    EXPECT_TRUE(power->attempts().empty()) << "the chain runs on the worker";
    // The chain may wait minutes for a password: the quit delay counts from its end.
    timers.advance(5.0, [&] { main->runUntilIdle(); });
    EXPECT_EQ(terminations, 0);

    pump();
    EXPECT_TRUE(logged("系統命令執行失敗 (System Events): denied"));
    ASSERT_EQ(power->attempts().size(), 2u);
    EXPECT_EQ(power->attempts()[1].second, platform::PowerAction::restart);
    timers.advance(0.79, [&] { main->runUntilIdle(); });
    EXPECT_EQ(terminations, 0);
    timers.advance(0.02, [&] { main->runUntilIdle(); });
    EXPECT_EQ(terminations, 1);
}

TEST_F(LinkHubTest, RelayAssignDialsTheFirstCompleteTarget) {
    dispatch(CommandType::relayAssign, std::string(R"({"relayID":"r","relaySlot":1,"replaceExisting":false,"targets":[)"
                                                   R"({"peerID":"a","peerName":"A","host":"10.0.0.1"},)"
                                                   R"({"peerID":"b","peerName":"B","host":"10.0.0.2","port":4478},)"
                                                   R"({"peerID":"c","peerName":"C","host":"10.0.0.3","port":4479}]})"));
    ASSERT_EQ(dialled.size(), 1u);
    EXPECT_EQ(dialled[0], (std::pair<std::string, std::uint16_t>{"10.0.0.2", 4478}));
    dispatch(CommandType::relayAssign, std::string("{not json"));
    EXPECT_EQ(dialled.size(), 1u);
}

std::string assignment(const std::string& host, int port) {
    return R"({"relayID":"r","relaySlot":1,"replaceExisting":false,"targets":[{"peerID":"a","peerName":"A","host":")" +
           host + R"(","port":)" + std::to_string(port) + "}]}";
}

std::size_t openCount(const std::vector<std::shared_ptr<net::PeerConnection>>& links) {
    return static_cast<std::size_t>(
        std::count_if(links.begin(), links.end(), [](const auto& link) { return !link->isClosedState(); }));
}

TEST_F(LinkHubTest, RelayAssignReusesTheLinkOfTheSameTarget) {
    makeLinks = true;
    for (int i = 0; i < 300; ++i)
        dispatch(CommandType::relayAssign, assignment(i % 2 == 0 ? "10.0.0.9" : " [10.0.0.9] ", 4478));
    dispatch(CommandType::relayAssign, assignment("Teacher.LOCAL.", 4478));
    dispatch(CommandType::relayAssign, assignment("teacher.local", 4478));
    EXPECT_EQ(dialled.size(), 2u);
    EXPECT_EQ(openCount(links), 2u);
    EXPECT_EQ(hub->connectionListSize(), 2u);
    EXPECT_TRUE(hub->hasExplicitUpstream());

    // A link that has ended is replaced by a new one to the same target.
    links[0]->close();
    dispatch(CommandType::relayAssign, assignment("10.0.0.9", 4478));
    EXPECT_EQ(dialled.size(), 3u);
}

// A student told its upstream on the command line may start before that relay listens: each lost
// or failed link is dialled again, waiting twice as long each time up to a cap, with one log line
// for the whole run of failures.
TEST_F(LinkHubTest, TheCommandLineUpstreamIsRedialledWithBackOff) {
    makeLinks = true;
    createListener({"tevorin-student", "--student-name", "Alice", "--port", "0", "--upstream", "127.0.0.1:9"});
    hub->start();
    pump();
    const auto loseNewest = [&] {
        links.back()->close();
        io.restart();
        io.poll();
        pump();
    };
    std::vector<double> waits;
    for (int attempt = 0; attempt < 7; ++attempt) {
        ASSERT_EQ(dialled.size(), static_cast<std::size_t>(attempt + 1));
        loseNewest();
        double waited = 0;
        while (dialled.size() == static_cast<std::size_t>(attempt + 1) && waited < 60) {
            timers.advance(0.5, [&] { pump(); });
            waited += 0.5;
        }
        waits.push_back(waited);
    }
    EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 16, 30, 30}));
    const auto& lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "上行節點連線中斷，將自動重試：127.0.0.1:9"), 1);

    // A link that lasted starts the schedule afresh.
    timers.advance(core::LinkHub::kMaxUpstreamRedialSeconds, [&] { pump(); });
    loseNewest();
    timers.advance(1, [&] { pump(); });
    EXPECT_EQ(dialled.size(), 9u);
}

TEST_F(LinkHubTest, RelayAssignKeepsAtMostAFewLinksClosingTheOldest) {
    makeLinks = true;
    for (int i = 0; i < 10; ++i)
        dispatch(CommandType::relayAssign, assignment("10.0.1." + std::to_string(i), 4478));
    ASSERT_EQ(links.size(), 10u);
    EXPECT_EQ(openCount(links), core::ExplicitLinkSet::kMaxLinks);
    EXPECT_EQ(hub->explicitLinkCount(), core::ExplicitLinkSet::kMaxLinks);
    for (std::size_t i = 0; i < links.size(); ++i)
        EXPECT_EQ(links[i]->isClosedState(), i < links.size() - core::ExplicitLinkSet::kMaxLinks) << i;
}

TEST_F(LinkHubTest, RelayAssignToOurOwnListenerIsRefused) {
    makeLinks = true;
    hub->start();
    main->runUntilIdle();
    const int own = hub->status().listeningPort;
    ASSERT_NE(own, 0);
    for (const char* host :
         {"127.0.0.1", "127.1", "0x7f.0.0.1", "2130706433", "127.8.9.10", "localhost", " LocalHost. ", "a.localhost",
          "::1", "[::1]", "::ffff:127.0.0.1", "0.0.0.0", "::", "0", "192.0.2.7", "2001:DB8:0::7", "Alice-PC", ""}) {
        dispatch(CommandType::relayAssign, assignment(host, own));
    }
    EXPECT_TRUE(dialled.empty());
    EXPECT_FALSE(hub->hasExplicitUpstream());
    EXPECT_TRUE(logged("已拒絕連往本機監聽埠的連線：127.0.0.1:" + std::to_string(own)));
    EXPECT_TRUE(logged("已拒絕連往本機監聽埠的連線：[::1]:" + std::to_string(own)));

    // The same hosts on another port, and other hosts on our port, are ordinary targets.
    dispatch(CommandType::relayAssign, assignment("127.0.0.1", own == 4478 ? 4479 : 4478));
    dispatch(CommandType::relayAssign, assignment("192.0.2.8", own));
    EXPECT_EQ(dialled.size(), 2u);
}

TEST_F(LinkHubTest, RelayDegradeSwitchesTheShownTier) {
    platform::fake::ScopedDiagCapture diag;
    dispatch(CommandType::relayDegrade, std::string(" Secondary\n"));
    EXPECT_EQ(media->status().activeStreamTier, protocol::StreamTier::secondary);
    EXPECT_TRUE(logged("收到 relayDegrade 通知：StreamTier=secondary"));
    EXPECT_TRUE(diag.sink().contains("收到 relayDegrade 通知：StreamTier=secondary"));
    dispatch(CommandType::relayDegrade, std::string("2"));
    EXPECT_EQ(media->status().activeStreamTier, protocol::StreamTier::secondary);
}

TEST_F(LinkHubTest, ProbeStartsReportsOnATimerAndStops) {
    dispatch(CommandType::multicastProbeStart);
    EXPECT_TRUE(probeReceiver->isRunning());
    EXPECT_EQ(probeReceiver->allowedSource(), "198.18.0.7:4477") << "another host's probes would count";
    EXPECT_TRUE(logged("組播探測統計已啟動（239.255.42.99:7000）"));
    timers.advance(5.0, [&] { main->runUntilIdle(); });
    EXPECT_TRUE(channel->sent.empty()) << "no link at start time: statistics only";
    dispatch(CommandType::multicastProbeStop);
    EXPECT_FALSE(probeReceiver->isRunning());
    EXPECT_TRUE(logged("組播探測統計已停止"));
    EXPECT_EQ(timers.activeCount(), 0u);
}

TEST_F(LinkHubTest, NoticesAndIgnoredKinds) {
    dispatch(CommandType::switchDisplay, std::string("Display 2"));
    EXPECT_TRUE(logged("收到切換顯示器通知：Display 2"));
    for (auto type : {CommandType::helloAck, CommandType::wipeResult, CommandType::streamFrame,
                      CommandType::requestKeyframe, CommandType::relayRegister, CommandType::relayTelemetry,
                      CommandType::multicastProbeReport, CommandType::pong, CommandType::launchApp}) {
        dispatch(type);
    }
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(channel->sent.empty());
    // Not broadcasting: a keyframe request goes nowhere.
    hub->sendKeyframeRequestToTeacher();
    EXPECT_TRUE(channel->sent.empty());
}

struct LogTextCase {
    const char* name;
    std::string payload;
    std::optional<std::string> exactLine; // the switchDisplay line, when the payload is harmless
    // Made only by the test that uses it: every case is built when each test process starts.
    std::size_t repeatedBytes = 0;
    std::string text() const { return repeatedBytes == 0 ? payload : std::string(repeatedBytes, payload.at(0)); }
};

class LogTextDispatch : public LinkHubTest, public ::testing::WithParamInterface<LogTextCase> {};

// One in-app line per payload, as bounded and as free of control bytes as the diagnostic log.
TEST_P(LogTextDispatch, NetworkTextIsCappedAndEscapedInEveryLine) {
    std::vector<std::string> printed;
    log.onAppend.connect([&](const std::string& line) { printed.push_back(line); });
    const std::string payload = GetParam().text();
    dispatch(CommandType::switchDisplay, payload);
    dispatch(CommandType::launchApp, payload);
    const auto& lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(printed, std::vector<std::string>(lines.begin(), lines.end())) << "standard output prints the same";
    if (GetParam().exactLine) {
        EXPECT_EQ(lines[0], *GetParam().exactLine);
    }
    const std::string prefixes[] = {"收到切換顯示器通知：", "未找到應用程式: "};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& line = lines[i];
        EXPECT_EQ(line.rfind(prefixes[i], 0), 0u) << line.substr(0, 64);
        EXPECT_LE(line.size(), prefixes[i].size() + text::kMaxLoggedNetworkTextBytes + text::kCutMark.size());
        EXPECT_TRUE(text::isValidUtf8(line));
        EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F;
        })) << line.substr(0, 64);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, LogTextDispatch,
    ::testing::Values(LogTextCase{"plain", "Display 2", "收到切換顯示器通知：Display 2"},
                      LogTextCase{"cjk", "第二螢幕", "收到切換顯示器通知：第二螢幕"},
                      LogTextCase{"huge", "A", std::nullopt, 15 << 20},
                      LogTextCase{"newline", "x\n收到鎖定指令", "收到切換顯示器通知：x\\u{000A}收到鎖定指令"},
                      LogTextCase{"nul", std::string("a\0b", 3), "收到切換顯示器通知：a\\u{0000}b"},
                      LogTextCase{"ansi", "\x1B[2J\x1B[31mred", "收到切換顯示器通知：\\u{001B}[2J\\u{001B}[31mred"},
                      LogTextCase{"invalidUtf8", "a\xC3\x28\xFF", "收到切換顯示器通知：a\\u{FFFD}(\\u{FFFD}"},
                      // Cut inside a run of three-byte characters: never half a character.
                      LogTextCase{"cutCjk",
                                  [] {
                                      std::string s;
                                      for (int i = 0; i < 200; ++i)
                                          s += "陳";
                                      return s;
                                  }(),
                                  std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkHubTest, ShutdownAsksEveryMechanismToShutDown) {
    dispatch(CommandType::shutdown);
    EXPECT_TRUE(logged("收到關機指令"));
    ASSERT_EQ(power->attempts().size(), 3u);
    for (const auto& attempt : power->attempts())
        EXPECT_EQ(attempt.second, platform::PowerAction::shutDown);
}

TEST_F(LinkHubTest, WiFiNameArrivesFromTheWorkerAfterStart) {
    network->managerSSID = "Classroom 3";
    EXPECT_EQ(hub->status().currentWiFiName, "Wi-Fi") << "the constructor reads no network source";
    hub->start();
    main->runUntilIdle();
    EXPECT_EQ(hub->status().currentWiFiName, "Wi-Fi");
    pump();
    EXPECT_EQ(hub->status().currentWiFiName, "Classroom 3");
}

TEST_F(LinkHubTest, StartPublishesTheListeningPortAndLogsTheService) {
    hub->start();
    main->runUntilIdle();
    EXPECT_TRUE(logged("正在監聽 _classroom-ctrl._tcp.（role=student）"));
    EXPECT_NE(hub->status().listeningPort, 0);
    EXPECT_EQ(hub->status().localIP, "192.0.2.7");
    EXPECT_EQ(hub->status().deviceName, "Alice");
}

// The advertiser applies its records on its strand, which these tests otherwise never run.
std::optional<std::string> advertisedRole(boost::asio::io_context& io,
                                          platform::fake::MemoryServiceDiscovery& discovery,
                                          const std::string& expected) {
    std::optional<std::string> role;
    for (int round = 0; round < 100; ++round) {
        io.restart();
        io.poll();
        const auto records = discovery.published();
        if (records.size() == 1 && records[0].txt.count("role")) role = records[0].txt.at("role");
        if (role == expected) break;
    }
    return role;
}

TEST_F(LinkHubTest, RelayModeEndsStudentLinksAndAnnouncesTheRelayRole) {
    hub->start();
    main->runUntilIdle();
    ASSERT_EQ(advertisedRole(io, discovery, "student"), "student");
    makeLinks = true;
    hub->connectToExplicitUpstream("127.0.0.1", 9);
    dispatch(CommandType::hello, "audio");
    ASSERT_EQ(hub->status().connectionCount, 1);

    int published = 0;
    auto counting = hub->onStatusChanged.connect([&](const core::LinkStatus&) { ++published; });
    hub->setRelayMode(true, std::nullopt);
    pump();

    EXPECT_TRUE(relayMode->status().isRelayMode);
    EXPECT_EQ(hub->status().connectionCount, 0);
    EXPECT_EQ(hub->connectionListSize(), 0u);
    EXPECT_EQ(hub->audioPeerCount(), 0u);
    EXPECT_FALSE(hub->hasExplicitUpstream());
    EXPECT_GT(published, 0);
    EXPECT_TRUE(logged("已切換為中繼節點模式（port=" + std::to_string(hub->status().listeningPort) + "）"));
    EXPECT_EQ(advertisedRole(io, discovery, "relay"), "relay");
    pump();
    EXPECT_FALSE(logged("教師連線已中斷")) << "links ended by the switch are not lost teachers";

    hub->setRelayMode(true, std::nullopt);
    EXPECT_EQ(std::count(log.lines().begin(), log.lines().end(),
                         "已切換為中繼節點模式（port=" + std::to_string(hub->status().listeningPort) + "）"),
              1)
        << "the same mode again changes nothing";

    hub->setRelayMode(false, std::nullopt);
    EXPECT_FALSE(relayMode->status().isRelayMode);
    EXPECT_TRUE(logged("已切回一般學生端模式"));
    EXPECT_EQ(advertisedRole(io, discovery, "student"), "student");
}

struct DualDisplayCase {
    const char* name;
    std::optional<bool> dualDisplay;
    bool keepsStream;
};

class RelayDualDisplay : public LinkHubTest, public ::testing::WithParamInterface<DualDisplayCase> {};

TEST_P(RelayDualDisplay, DecidesWhetherTheLocalStreamStops) {
    hub->start();
    main->runUntilIdle();
    dispatch(CommandType::streamStart);
    video->onFirstFrameArrived.emit();
    pump();
    ASSERT_TRUE(media->status().isBroadcasting);

    hub->setRelayMode(true, GetParam().dualDisplay);
    pump();
    EXPECT_EQ(relayMode->status().isRelayDualDisplay, GetParam().dualDisplay.value_or(false));
    EXPECT_EQ(media->status().isBroadcasting, GetParam().keepsStream);
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayDualDisplay,
                         ::testing::Values(DualDisplayCase{"absent", std::nullopt, false},
                                           DualDisplayCase{"off", false, false}, DualDisplayCase{"on", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

struct SecondaryListenerCase {
    const char* name;
    enum class Port { absent, zero, same, other } port;
};

class RelaySecondaryListener : public LinkHubTest, public ::testing::WithParamInterface<SecondaryListenerCase> {};

TEST_P(RelaySecondaryListener, StartsOnlyOnADistinctPort) {
    using Port = SecondaryListenerCase::Port;
    const auto own = test_support::freePort();
    auto other = test_support::freePort();
    while (other == own)
        other = test_support::freePort();
    std::vector<std::string> arguments{"tevorin-student", "--student-name", "Alice", "--port", std::to_string(own)};
    const auto port = GetParam().port;
    if (port != Port::absent) {
        arguments.push_back("--relay-port");
        arguments.push_back(port == Port::zero ? "0" : std::to_string(port == Port::same ? own : other));
    }
    createListener(arguments);
    hub->start();
    pump();
    hub->setRelayMode(true, std::nullopt);
    pump();
    const bool started = logged("中繼次要監聽埠已啟動（port=" + std::to_string(other) + "）");
    EXPECT_EQ(started, port == Port::other);
    const auto& lines = log.lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("次要監聽埠") != l.npos; }),
        port == Port::other ? 1 : 0);
    bool downlinkPublished = false;
    for (int i = 0; i < 200 && !downlinkPublished; ++i) {
        io.poll();
        for (const auto& record : discovery.published())
            downlinkPublished = downlinkPublished || record.name == "Alice-Downlink";
    }
    EXPECT_EQ(downlinkPublished, port == Port::other);
}

INSTANTIATE_TEST_SUITE_P(Cases, RelaySecondaryListener,
                         ::testing::Values(SecondaryListenerCase{"absent", SecondaryListenerCase::Port::absent},
                                           SecondaryListenerCase{"zero", SecondaryListenerCase::Port::zero},
                                           SecondaryListenerCase{"same", SecondaryListenerCase::Port::same},
                                           SecondaryListenerCase{"other", SecondaryListenerCase::Port::other}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkHubTest, DualDisplayOffStopsTheStreamOnlyWhileRelaying) {
    hub->start();
    main->runUntilIdle();
    dispatch(CommandType::streamStart);
    video->onFirstFrameArrived.emit();
    pump();
    hub->setRelayDualDisplay(false);
    pump();
    EXPECT_TRUE(media->status().isBroadcasting) << "a student's own stream is not the relay's business";

    hub->setRelayMode(true, true);
    pump();
    ASSERT_TRUE(media->status().isBroadcasting);
    hub->setRelayDualDisplay(false);
    pump();
    EXPECT_FALSE(media->status().isBroadcasting);
    EXPECT_FALSE(relayMode->status().isRelayDualDisplay);
}

} // namespace
