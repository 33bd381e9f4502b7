#pragma once
// What each accepted control message does on this machine: the lock through the kiosk, power,
// launches, the wipe and the backlight through the device actions, the streams and the probe
// through their controls, greetings and relay assignments through the links.
// Thread-safety: main thread only; hashing and the password store run on the blocking executor.
#include "core/DispatchTargets.hpp"
#include "core/InAppLog.hpp"
#include "device/DeviceActions.hpp"
#include "kiosk/KioskConfig.hpp"
#include "kiosk/KioskController.hpp"
#include "kiosk/QuitGuard.hpp"
#include "net/CommandChannel.hpp"
#include "platform/Executor.hpp"
#include "platform/Timer.hpp"
#include "protocol/CommandMessage.hpp"
#include "util/LifetimeGuard.hpp"

#include <functional>
#include <memory>

namespace tevorin::core {

class CommandDispatcher : public std::enable_shared_from_this<CommandDispatcher> {
public:
    struct Dependencies {
        platform::ExecutorPtr mainExecutor;
        // Where password hashing and the password store's writes run, never the I/O pool.
        platform::ExecutorPtr blockingExecutor;
        platform::TimerFactory& timers;
        InAppLog& log;
        kiosk::KioskController& kiosk;
        kiosk::KioskConfig& kioskConfig;
        kiosk::QuitGuard& quitGuard;
        device::DeviceActions& device;
        LinkControl& links;
        StreamControl& streams;
        ProbeControl& probe;
        // Ends the application (after a teacher's power command).
        std::function<void()> terminateApplication;
    };

    static constexpr double kPowerQuitDelaySeconds = 0.8;
    // Teacher passwords waiting for their hash; more are refused.
    static constexpr int kMaxPendingPasswordHashes = 2;

    static std::shared_ptr<CommandDispatcher> create(Dependencies dependencies);
    ~CommandDispatcher();

    // Acts on one accepted control message from `channel`.
    void handle(const protocol::CommandMessage& message, const std::shared_ptr<net::CommandChannel>& channel);
    // A command a relay with dual display forwards and also obeys itself.
    void handleRelayed(const protocol::CommandMessage& message);

private:
    explicit CommandDispatcher(Dependencies dependencies) : deps_(std::move(dependencies)) {}
    void handleHello(const protocol::CommandMessage& message, const std::shared_ptr<net::CommandChannel>& channel);
    void handlePower(platform::PowerAction action, const protocol::CommandMessage& message);
    void handleDeleteAllFiles(const std::shared_ptr<net::CommandChannel>& channel);
    void handleSetAdminPassword(const protocol::CommandMessage& message);
    void handleSetBrightness(const protocol::CommandMessage& message);
    void handleRelayAssign(const protocol::CommandMessage& message);
    void handleRelayDegrade(const protocol::CommandMessage& message);

    Dependencies deps_;
    std::unique_ptr<platform::Timer> quitTimer_;
    int pendingPasswordHashes_ = 0;
    // Work on the blocking executor that reaches the password store runs under this.
    const std::shared_ptr<util::LifetimeGuard> workerGuard_ = std::make_shared<util::LifetimeGuard>();
};

} // namespace tevorin::core
