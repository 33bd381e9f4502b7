#pragma once
// The multicast probe a teacher starts: counts what arrives on the probe port and reports the
// statistics to the link that started it, every few seconds, until the teacher stops it.
// Thread-safety: main thread only; datagrams are counted on the receiver's thread.
#include "core/DispatchTargets.hpp"
#include "core/InAppLog.hpp"
#include "multicast/MulticastProbeStats.hpp"
#include "multicast/MulticastReceiver.hpp"
#include "net/CommandChannel.hpp"
#include "platform/Clock.hpp"
#include "platform/Executor.hpp"
#include "platform/PreferenceStore.hpp"
#include "platform/Timer.hpp"
#include "protocol/CommandMessage.hpp"

#include <functional>
#include <memory>

namespace tevorin::core {

class MulticastProbeController final : public ProbeControl,
                                       public std::enable_shared_from_this<MulticastProbeController> {
public:
    static constexpr double kReportIntervalSeconds = 5.0;

    struct Dependencies {
        platform::ExecutorPtr mainExecutor;
        const platform::Clock& clock;
        platform::TimerFactory& timers;
        // Where the configured multicast group is read for the log line.
        platform::PreferenceStore& preferences;
        InAppLog& log;
        std::shared_ptr<multicast::MulticastReceiver> receiver;
        // Stamps a report with this node's identity.
        std::function<protocol::CommandMessage(protocol::CommandType, std::optional<std::string>)> makeMessage;
    };

    static std::shared_ptr<MulticastProbeController> create(Dependencies dependencies);
    ~MulticastProbeController();

    // Reports go to `reportTo`; none: statistics only.
    void start(std::shared_ptr<net::CommandChannel> reportTo, const std::string& source) override;
    void stop() override;
    bool isRunning() const { return reportTimer_ != nullptr; }

private:
    explicit MulticastProbeController(Dependencies dependencies);
    void report();

    Dependencies deps_;
    multicast::MulticastProbeStats stats_;
    std::unique_ptr<platform::Timer> reportTimer_;
    std::shared_ptr<net::CommandChannel> reportTo_;
};

} // namespace tevorin::core
