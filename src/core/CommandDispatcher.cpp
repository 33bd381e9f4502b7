#include "core/CommandDispatcher.hpp"

#include "kiosk/PasswordHasher.hpp"
#include "net/PeerConnection.hpp"
#include "platform/GuardedWork.hpp"
#include "relay/RelayAssignPayload.hpp"
#include "relay/RelayDegradePayload.hpp"
#include "relay/RelayMessages.hpp"
#include "util/Text.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace tevorin::core {

using protocol::CommandMessage;
using protocol::CommandType;

namespace {

// A decimal number as a 32-bit float, the whole text and nothing else (an optional leading "+").
std::optional<float> parseFloat(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    float value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

std::shared_ptr<CommandDispatcher> CommandDispatcher::create(Dependencies dependencies) {
    return std::shared_ptr<CommandDispatcher>(new CommandDispatcher(std::move(dependencies)));
}

CommandDispatcher::~CommandDispatcher() {
    if (quitTimer_) quitTimer_->cancel();
    workerGuard_->close();
}

void CommandDispatcher::handle(const CommandMessage& message, const std::shared_ptr<net::CommandChannel>& channel) {
    const auto& payload = message.payload();
    switch (message.type()) {
    case CommandType::hello:
        handleHello(message, channel);
        break;
    case CommandType::lock:
        deps_.log.append("收到鎖定指令");
        deps_.kiosk.enterKiosk();
        break;
    case CommandType::unlock:
        deps_.log.append("收到解鎖指令");
        // A guard ends the persisted lock only for a command it can check itself.
        if (auto encoded = message.encoded()) deps_.kioskConfig.noteTeacherUnlock(std::move(*encoded));
        deps_.kiosk.exitKiosk();
        break;
    case CommandType::shutdown:
        deps_.log.append("收到關機指令");
        handlePower(platform::PowerAction::shutDown, message);
        break;
    case CommandType::restart:
        deps_.log.append("收到重新啟動指令");
        handlePower(platform::PowerAction::restart, message);
        break;
    case CommandType::launchApp:
        if (payload) deps_.device.launchApp(*payload);
        break;
    case CommandType::deleteAllFiles:
        handleDeleteAllFiles(channel);
        break;
    case CommandType::setAdminPassword:
        handleSetAdminPassword(message);
        break;
    case CommandType::setBrightness:
        handleSetBrightness(message);
        break;
    case CommandType::streamStart:
        deps_.streams.startStream(payload, channel ? channel->remoteAddress() : std::string(),
                                  channel && deps_.links.isUpstreamLink(*channel));
        break;
    case CommandType::streamKey:
        deps_.streams.setStreamKey(payload, channel ? channel->remoteAddress() : std::string());
        break;
    case CommandType::streamStop:
        deps_.streams.stopAllStreams();
        break;
    case CommandType::switchDisplay:
        if (payload)
            deps_.log.append("收到切換顯示器通知：" +
                             text::escapeForLogLine(*payload, text::kMaxLoggedNetworkTextBytes));
        break;
    case CommandType::relayAssign:
        handleRelayAssign(message);
        break;
    case CommandType::relayDegrade:
        handleRelayDegrade(message);
        break;
    case CommandType::multicastProbeStart:
        deps_.probe.start(deps_.links.firstLink(), channel ? channel->remoteAddress() : std::string());
        break;
    case CommandType::multicastProbeStop:
        deps_.probe.stop();
        break;
    case CommandType::ping:
        deps_.links.reply(*channel, CommandType::pong, payload);
        break;
    case CommandType::helloAck:
    case CommandType::wipeResult:
    case CommandType::streamFrame:
    case CommandType::requestKeyframe:
    case CommandType::relayRegister:
    case CommandType::relayTelemetry:
    case CommandType::multicastProbeReport:
    case CommandType::pong:
    case CommandType::lockState:       // a student's report; nothing here acts on another's lock
    case CommandType::multicastRepair: // for the teacher that sends the stream
        break;
    }
}

void CommandDispatcher::handleHello(const CommandMessage& message,
                                    const std::shared_ptr<net::CommandChannel>& channel) {
    if (message.payload() && *message.payload() == "audio") {
        deps_.links.markAudioChannel(channel);
        deps_.log.append("音訊通道已建立");
        return;
    }
    const auto role = relay::declaredRole(message);
    deps_.links.markGreeted(*channel);
    deps_.log.append("收到握手（" + (role ? std::string(protocol::rawValue(*role)) : std::string("教師")) + "）");
    deps_.links.reply(*channel, CommandType::helloAck,
                      std::string(protocol::rawValue(protocol::PeerNodeRole::student)));
}

void CommandDispatcher::handlePower(platform::PowerAction action, const CommandMessage& message) {
    deps_.quitGuard.authorizeQuit();
    if (deps_.kioskConfig.isGuarded()) {
        // The guard would otherwise start this process again while the machine goes down.
        deps_.blockingExecutor->post(
            [guard = workerGuard_, &kioskConfig = deps_.kioskConfig, command = message.encoded()] {
                guard->run([&] { kioskConfig.authorizeQuit(command); });
            });
    }
    deps_.kiosk.exitKiosk();
    std::weak_ptr<CommandDispatcher> weak = weak_from_this();
    deps_.device.runPowerAction(action, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Whether or not the machine goes down, this process ends shortly after the chain.
        self->quitTimer_ = self->deps_.timers.makeTimer(self->deps_.mainExecutor);
        self->quitTimer_->startOnce(kPowerQuitDelaySeconds, [weak] {
            if (auto s = weak.lock(); s && s->deps_.terminateApplication) s->deps_.terminateApplication();
        });
    });
}

void CommandDispatcher::handleDeleteAllFiles(const std::shared_ptr<net::CommandChannel>& channel) {
    deps_.log.append("收到清空文件指令（Documents + Downloads）");
    std::weak_ptr<CommandDispatcher> weak = weak_from_this();
    // A teacher that left during the wipe gets no answer; the result is still logged.
    std::weak_ptr<net::CommandChannel> weakChannel = channel;
    deps_.device.wipeUserFolders([weak, weakChannel](const std::string& result) {
        auto self = weak.lock();
        if (!self) return;
        self->deps_.log.append(result);
        if (auto link = weakChannel.lock()) self->deps_.links.reply(*link, CommandType::wipeResult, result);
    });
}

void CommandDispatcher::handleSetAdminPassword(const CommandMessage& message) {
    if (!message.payload()) return;
    static const std::string kFailure = "管理員密碼設定失敗：";
    if (auto error = kiosk::KioskConfig::checkStrength(*message.payload())) {
        deps_.log.append(kFailure + kiosk::describe(*error));
        return;
    }
    if (pendingPasswordHashes_ >= kMaxPendingPasswordHashes) {
        deps_.log.append(kFailure + "上一個密碼仍在處理中");
        return;
    }
    ++pendingPasswordHashes_;
    // PBKDF2 takes tens of milliseconds and the store writes the disk: both off the main thread.
    std::weak_ptr<CommandDispatcher> weak = weak_from_this();
    deps_.blockingExecutor->post([weak, main = deps_.mainExecutor, guard = workerGuard_,
                                  &kioskConfig = deps_.kioskConfig, password = *message.payload(),
                                  command = message.encoded().value_or("")]() mutable {
        std::optional<kiosk::KioskError> error;
        const bool ran = guard->run([&] { error = kioskConfig.storeTeacherPassword(password, command); });
        OPENSSL_cleanse(password.data(), password.size());
        if (!ran) return;
        platform::postGuarded(main, weak, [error](CommandDispatcher& self) {
            --self.pendingPasswordHashes_;
            self.deps_.log.append(error ? kFailure + kiosk::describe(*error)
                                        : std::string("已接收教師端下發的管理員密碼"));
        });
    });
}

void CommandDispatcher::handleSetBrightness(const CommandMessage& message) {
    if (!message.payload()) return;
    const auto level = parseFloat(*message.payload());
    // Infinity, NaN and values whose percentage does not fit the logged integer cannot be logged
    // as a percentage: ignored like unreadable text, before anything is set.
    if (!level || !std::isfinite(*level)) return;
    const double percent = std::trunc(static_cast<double>(*level) * 100.0);
    constexpr double kIntegerLimit = 9223372036854775808.0; // 2^63, exact in a double
    if (!(percent >= -kIntegerLimit && percent < kIntegerLimit)) return;
    deps_.device.setBrightness(*level);
    deps_.log.append("收到亮度指令：" + std::to_string(static_cast<std::int64_t>(percent)) + "%");
}

void CommandDispatcher::handleRelayAssign(const CommandMessage& message) {
    auto assignment = CommandMessage::decodeJSONPayload<relay::RelayAssignPayload>(message.payload());
    if (!assignment) return;
    for (const auto& target : assignment->targets) {
        if (target.host && target.port) {
            deps_.links.connectToExplicitUpstream(*target.host, *target.port);
            return;
        }
    }
}

void CommandDispatcher::handleRelayDegrade(const CommandMessage& message) {
    auto degrade = relay::RelayDegradePayload::decode(message.payload());
    if (!degrade) return;
    deps_.streams.showTier(degrade->targetTier, "收到 relayDegrade 通知：StreamTier=");
}

// A relay with dual display also obeys what it forwards; the caller checks that it has one.
void CommandDispatcher::handleRelayed(const CommandMessage& message) {
    switch (message.type()) {
    case CommandType::lock:
        deps_.kiosk.enterKiosk();
        break;
    case CommandType::unlock:
        deps_.kiosk.exitKiosk();
        break;
    case CommandType::setBrightness: {
        const std::string text = message.payload().value_or("");
        float level = 0;
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), level);
        if (parsed.ec == std::errc() && parsed.ptr == text.data() + text.size() && std::isfinite(level)) {
            deps_.device.setBrightness(level);
        }
        break;
    }
    case CommandType::streamStart:
        deps_.streams.startRelayedStream();
        break;
    case CommandType::streamStop:
        deps_.streams.stopAllStreams();
        break;
    default:
        break;
    }
}

} // namespace tevorin::core
