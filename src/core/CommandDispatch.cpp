// The dispatcher half of CommandListener: what each accepted control message does on this machine.
#include "core/CommandListener.hpp"

#include "device/BrightnessManager.hpp"
#include "device/DeviceActions.hpp"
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
    // A single leading "+" is stripped because from_chars does not accept one. A second sign after
    // it ("+-1", "++1") is refused.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    float value = 0;
    // The whole text must be consumed, so "1.5x" and " 1" are refused. Out-of-range values fail
    // with an error code. The infinities and NaN that from_chars accepts are left to the caller.
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

// Routes each control message on the thread that calls it. Cases that need a payload ignore
// messages without one. Types that only flow the other way, or arrive as replies, fall to the
// final group and do nothing.
void CommandListener::handle(const CommandMessage& message, const std::shared_ptr<net::CommandChannel>& channel) {
    const auto& payload = message.payload();
    switch (message.type()) {
    case CommandType::hello:
        handleHello(message, channel);
        break;
    case CommandType::lock:
        appendLog("收到鎖定指令");
        deps_.kiosk.enterKiosk();
        break;
    case CommandType::unlock:
        appendLog("收到解鎖指令");
        deps_.kiosk.exitKiosk();
        break;
    case CommandType::shutdown:
        appendLog("收到關機指令");
        handlePower(platform::PowerAction::shutDown);
        break;
    case CommandType::restart:
        appendLog("收到重新啟動指令");
        handlePower(platform::PowerAction::restart);
        break;
    case CommandType::launchApp:
        if (payload) deps_.deviceActions.launchApp(*payload);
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
        deps_.media.startStream(payload);
        break;
    case CommandType::streamStop:
        deps_.media.stopAllStreams();
        break;
    case CommandType::switchDisplay:
        if (payload)
            appendLog("收到切換顯示器通知：" + text::escapeForLogLine(*payload, text::kMaxLoggedNetworkTextBytes));
        break;
    case CommandType::relayAssign:
        handleRelayAssign(message);
        break;
    case CommandType::relayDegrade:
        handleRelayDegrade(message);
        break;
    case CommandType::multicastProbeStart:
        // The probe reports over the first command connection, or gets null when none is open.
        deps_.probe.start(connections_.empty() ? nullptr : std::shared_ptr<net::CommandChannel>(connections_.front()));
        break;
    case CommandType::multicastProbeStop:
        deps_.probe.stop();
        break;
    case CommandType::ping:
        // The payload is echoed unchanged on the channel it came from.
        reply(*channel, CommandType::pong, payload);
        break;
    case CommandType::helloAck:
    case CommandType::wipeResult:
    case CommandType::streamFrame:
    case CommandType::requestKeyframe:
    case CommandType::relayRegister:
    case CommandType::relayTelemetry:
    case CommandType::multicastProbeReport:
    case CommandType::pong:
    case CommandType::lockState: // a student's report; nothing here acts on another's lock
        break;
    }
}

// An "audio" hello moves the channel from the command connections to the audio peers. It
// republishes the connection count and adds the peer only once, even if the hello repeats.
void CommandListener::handleHello(const CommandMessage& message, const std::shared_ptr<net::CommandChannel>& channel) {
    if (message.payload() && *message.payload() == "audio") {
        const net::CommandChannel* raw = channel.get();
        std::erase_if(connections_, [raw](const auto& c) { return static_cast<net::CommandChannel*>(c.get()) == raw; });
        state_.connectionCount = static_cast<int>(connections_.size());
        const bool known =
            std::any_of(audioPeers_.begin(), audioPeers_.end(), [raw](const auto& c) { return c.get() == raw; });
        if (!known) audioPeers_.push_back(channel);
        appendLog("音訊通道已建立");
        publish();
        return;
    }
    // Any other hello records the channel pointer once, without owning it. It logs the declared
    // role, or a fixed label when there is none, and always answers with the student role.
    const auto role = relay::declaredRole(message);
    if (std::find(greetedChannels_.begin(), greetedChannels_.end(), channel.get()) == greetedChannels_.end())
        greetedChannels_.push_back(channel.get());
    appendLog("收到握手（" + (role ? std::string(protocol::rawValue(*role)) : std::string("教師")) + "）");
    reply(*channel, CommandType::helloAck, std::string(protocol::rawValue(protocol::PeerNodeRole::student)));
}

// The guard is told to allow quitting and kiosk mode is left before the power action runs.
void CommandListener::handlePower(platform::PowerAction action) {
    deps_.quitGuard.authorizeQuit();
    deps_.kiosk.exitKiosk();
    // The completion only holds a weak pointer: a listener already destroyed does nothing. The
    // timer is kept in quitTimer_ so it outlives the callback, and an empty terminateApplication
    // is skipped.
    std::weak_ptr<CommandListener> weak = weak_from_this();
    deps_.deviceActions.runPowerAction(action, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Whether or not the machine goes down, this process ends shortly after the chain.
        self->quitTimer_ = self->deps_.timers.makeTimer(self->deps_.mainExecutor);
        self->quitTimer_->startOnce(kPowerQuitDelaySeconds, [weak] {
            if (auto s = weak.lock(); s && s->deps_.terminateApplication) s->deps_.terminateApplication();
        });
    });
}

// The wipe result is logged even if the listener's channel has gone, and it is sent back only
// while the teacher's channel is still alive.
void CommandListener::handleDeleteAllFiles(const std::shared_ptr<net::CommandChannel>& channel) {
    appendLog("收到清空文件指令（Documents + Downloads）");
    std::weak_ptr<CommandListener> weak = weak_from_this();
    // A teacher that left during the wipe gets no answer; the result is still logged.
    std::weak_ptr<net::CommandChannel> weakChannel = channel;
    deps_.deviceActions.wipeUserFolders([weak, weakChannel](const std::string& result) {
        auto self = weak.lock();
        if (!self) return;
        self->appendLog(result);
        if (auto link = weakChannel.lock()) self->reply(*link, CommandType::wipeResult, result);
    });
}

// Strength is checked before the pending limit, so a weak password is refused even while another
// is being hashed.
void CommandListener::handleSetAdminPassword(const CommandMessage& message) {
    if (!message.payload()) return;
    static const std::string kFailure = "管理員密碼設定失敗：";
    if (auto error = kiosk::KioskConfig::checkStrength(*message.payload())) {
        appendLog(kFailure + kiosk::describe(*error));
        return;
    }
    // The counter goes up here on the main thread and down in the task posted back to the main
    // executor, which caps how many hashes run at once.
    if (pendingPasswordHashes_ >= kMaxPendingPasswordHashes) {
        appendLog(kFailure + "上一個密碼仍在處理中");
        return;
    }
    ++pendingPasswordHashes_;
    // PBKDF2 takes tens of milliseconds and the store writes the disk: both off the main thread.
    std::weak_ptr<CommandListener> weak = weak_from_this();
    // The password is copied into the task. kioskConfig is captured by reference, so it must
    // outlive the task.
    deps_.blockingExecutor->post([weak, main = deps_.mainExecutor, guard = workerGuard_,
                                  &kioskConfig = deps_.kioskConfig, password = *message.payload()]() mutable {
        auto hash = kiosk::PasswordHasher::makeHash(password);
        // The plaintext copy is wiped as soon as the hash exists.
        OPENSSL_cleanse(password.data(), password.size());
        std::optional<kiosk::KioskError> error;
        // guard->run decides whether the store runs; when it returns false the task ends there and
        // nothing is posted back.
        if (!guard->run([&] { error = kioskConfig.storeHash(hash); })) return;
        platform::postGuarded(main, weak, [error](CommandListener& self) {
            --self.pendingPasswordHashes_;
            self.appendLog(error ? kFailure + kiosk::describe(*error) : std::string("已接收教師端下發的管理員密碼"));
        });
    });
}

// Example: "0.5" logs 50%. "-0.999" logs -99, because trunc rounds toward zero.
void CommandListener::handleSetBrightness(const CommandMessage& message) {
    if (!message.payload()) return;
    const auto level = parseFloat(*message.payload());
    // Infinity, NaN and values whose percentage does not fit the logged integer cannot be logged
    // as a percentage: ignored like unreadable text, before anything is set.
    if (!level || !std::isfinite(*level)) return;
    const double percent = std::trunc(static_cast<double>(*level) * 100.0);
    constexpr double kIntegerLimit = 9223372036854775808.0; // 2^63, exact in a double
    // The range check comes before the cast so the conversion to int64 is defined. NaN would fail
    // both comparisons.
    if (!(percent >= -kIntegerLimit && percent < kIntegerLimit)) return;
    applyBrightness(*level);
    appendLog("收到亮度指令：" + std::to_string(static_cast<std::int64_t>(percent)) + "%");
}

// The backlight is set over D-Bus on the worker; a burst of commands sets only the latest level.
void CommandListener::applyBrightness(float level) {
    // Only the first level in a burst posts work; later levels overwrite the pending one. Example:
    // 0.3, 0.5 and 0.7 arriving before the worker runs post one task, which sets 0.7.
    bool idle = false;
    {
        std::lock_guard lock(pendingBrightness_->mutex);
        idle = !pendingBrightness_->level.has_value();
        pendingBrightness_->level = level;
    }
    if (!idle) return;
    deps_.deviceWorker->post([pending = pendingBrightness_, guard = workerGuard_, &brightness = deps_.brightness] {
        float latest = 0;
        {
            std::lock_guard lock(pending->mutex);
            // Taking the level leaves nullopt behind, so the next command finds the state idle and
            // posts again.
            latest = *std::exchange(pending->level, std::nullopt);
        }
        guard->run([&] { brightness.set(latest); });
    });
}

// Only the first target with both host and port is used. A payload that fails to decode, or has no
// such target, changes nothing.
void CommandListener::handleRelayAssign(const CommandMessage& message) {
    auto assignment = CommandMessage::decodeJSONPayload<relay::RelayAssignPayload>(message.payload());
    if (!assignment) return;
    for (const auto& target : assignment->targets) {
        if (target.host && target.port) {
            connectToExplicitUpstream(*target.host, *target.port);
            return;
        }
    }
}

// The media layer gets the tier and the log prefix. A payload that fails to decode is ignored.
void CommandListener::handleRelayDegrade(const CommandMessage& message) {
    auto degrade = relay::RelayDegradePayload::decode(message.payload());
    if (!degrade) return;
    deps_.media.showTier(degrade->targetTier, "收到 relayDegrade 通知：StreamTier=");
}

} // namespace tevorin::core
