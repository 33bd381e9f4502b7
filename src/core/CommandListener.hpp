#pragma once
// The student node's links: advertises the node, accepts teacher links (or dials an upstream
// node), greets them, hands their media to the media router and their commands to the dispatcher,
// stops every stream when the last teacher leaves, and switches relay mode.
// Thread-safety: every member runs on the main executor, except that accepted sockets are taken
// on the advertiser's strand; media callbacks go straight to the components, which accept calls
// from any thread.
#include "core/DispatchTargets.hpp"
#include "core/ExplicitLinkSet.hpp"
#include "core/InAppLog.hpp"
#include "core/ListenerState.hpp"
#include "core/MediaRouter.hpp"
#include "core/StudentLaunchOptions.hpp"
#include "kiosk/KioskController.hpp"
#include "net/CommandChannel.hpp"
#include "net/LinkAdmission.hpp"
#include "net/MessageBudget.hpp"
#include "net/PeerConnection.hpp"
#include "net/PeerTransport.hpp"
#include "platform/Clock.hpp"
#include "platform/Executor.hpp"
#include "platform/PowerControl.hpp"
#include "platform/PreferenceStore.hpp"
#include "platform/ServiceDiscovery.hpp"
#include "platform/Timer.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "protocol/CommandMessage.hpp"
#include "relay/RelayEngine.hpp"
#include "util/LifetimeGuard.hpp"
#include "util/Signal.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::device {
class WiFiMonitor;
} // namespace tevorin::device

namespace tevorin::net {
class PeerAdvertiser;
} // namespace tevorin::net

namespace tevorin::core {

class CommandListener final : public LinkControl, public std::enable_shared_from_this<CommandListener> {
public:
    struct Dependencies {
        boost::asio::io_context& io;
        platform::ExecutorPtr mainExecutor;
        platform::ExecutorPtr sharedExecutor; // keyframe-request callbacks of links
        const protocol::ClassroomAuth& auth;
        const platform::Clock& clock;
        platform::TimerFactory& timers;
        platform::PreferenceStore& preferences;
        platform::ServiceDiscovery& discovery;
        InAppLog& log;
        kiosk::KioskController& kiosk;
        device::WiFiMonitor* wiFiMonitor = nullptr;
        // The LAN address to show; refreshed with every Wi-Fi change.
        std::function<std::string()> localIPAddress;
        MediaRouter& media;
        // Main thread: a link's accepted control message, and one a relay with dual display obeys.
        std::function<void(const protocol::CommandMessage&, const std::shared_ptr<net::CommandChannel>&)> dispatch;
        std::function<void(const protocol::CommandMessage&)> dispatchRelayed;
        // Opens an outgoing link; tests replace it.
        std::function<std::shared_ptr<net::PeerConnection>(const std::string& host, std::uint16_t port)> openLink;
        // This machine's addresses and names, asked on the main thread only for a link to our
        // own listening port (getifaddrs: no bus, no waiting).
        std::function<std::vector<std::string>()> ownHosts;
        // "tevorin.relay.control", the relay engine's queue; none: this node cannot relay.
        platform::ExecutorPtr relayControlQueue = nullptr;
    };

    static constexpr std::size_t kMaxLogLines = InAppLog::kMaxLines;
    // The upstream of the command line is dialled again after each loss, waiting longer each time
    // (its relay may start after this student); a link that lasted this long starts afresh.
    static constexpr double kFirstUpstreamRedialSeconds = 1;
    static constexpr double kMaxUpstreamRedialSeconds = 30;

    // Creates the listener; call start() next (from the main executor).
    static std::shared_ptr<CommandListener> create(Dependencies dependencies, StudentLaunchOptions options);
    ~CommandListener();

    // The whole service start: advertiser, upstream link, Wi-Fi monitor.
    void start();

    const ListenerState& state() const { return state_; }
    const InAppLog& log() const { return deps_.log; }
    void appendLog(std::string text);
    // Main thread; after every change of the published state.
    util::Signal<const ListenerState&> onStateChanged;

    std::string deviceID() const;
    std::string multicastGroup() const;

    // Any thread (the advertiser's strand): admits and starts the link; the main thread hears of it.
    void acceptPeerConnection(boost::asio::ip::tcp::socket socket);
    void connectToExplicitUpstream(const std::string& host, std::uint16_t port) override;
    void reply(net::CommandChannel& channel, protocol::CommandType type, std::optional<std::string> payload) override;
    void markAudioChannel(const std::shared_ptr<net::CommandChannel>& channel) override;
    void markGreeted(const net::CommandChannel& channel) override;
    std::shared_ptr<net::CommandChannel> firstLink() const override;
    void stopAllStreams();
    void sendKeyframeRequestToTeacher();
    // Tells every linked teacher (and relay) that greeted where the lock stands.
    void sendLockState(const protocol::LockStatePayload& lockState);
    // Switches between student and relay mode; `dualDisplay`, when given, applies first whether or
    // not the mode changes. Entering relay mode ends every student-side link.
    void setRelayMode(bool enabled, std::optional<bool> dualDisplay);
    void setRelayDualDisplay(bool enabled);
    // The relay engine; none when the node was built without a relay queue.
    relay::RelayEngine* relayEngine() const { return relayEngine_.get(); }

    std::size_t connectionListSize() const { return connections_.size(); }
    std::size_t audioPeerCount() const { return audioPeers_.size(); }
    bool hasExplicitUpstream() const { return explicitUpstreamPeer_ != nullptr; }
    std::size_t explicitLinkCount() const { return explicitLinks_.size(); }

private:
    CommandListener(Dependencies dependencies, StudentLaunchOptions options);

    void publish();
    void startService();
    void registerAcceptedConnection(const std::shared_ptr<net::PeerConnection>& connection);
    net::PeerConnection::Dependencies linkDependencies() const;
    void installConnectionCallbacks(const std::shared_ptr<net::PeerConnection>& connection, bool accepted);
    void onAcceptedConnectionLost(const std::shared_ptr<net::PeerConnection>& connection);
    void onExplicitConnectionLost(const std::shared_ptr<net::PeerConnection>& connection);
    void dialLaunchUpstream();
    void scheduleUpstreamRedial();
    void removeConnection(const net::CommandChannel* connection);
    protocol::CommandMessage makeMessage(protocol::CommandType type, std::optional<std::string> payload) const;

    // Relay mode: the engine, its callbacks, the secondary listener and the published status.
    void createRelayEngine();
    void acceptRelayConnection(boost::asio::ip::tcp::socket socket);
    void startSecondaryRelayAdvertiserIfNeeded();
    void refreshRelayPublishedState(const std::optional<relay::TelemetrySnapshot>& snapshot);
    void handleRelayUpstreamCommand(const protocol::CommandMessage& message);

    Dependencies deps_;
    StudentLaunchOptions options_;
    // What accepting threads read: set before the listener starts and constant afterwards.
    const std::string helloDeviceName_;
    std::string helloDeviceID_;
    net::LinkAdmission linkAdmission_;
    const std::shared_ptr<net::MessageBudget> messageBudget_;
    ListenerState state_;
    std::unique_ptr<net::PeerAdvertiser> advertiser_;
    net::TransportParameters listenerParameters_;
    std::vector<std::shared_ptr<net::PeerConnection>> connections_;
    std::shared_ptr<net::PeerConnection> explicitUpstreamPeer_;
    // The link to the command line's upstream, and its redial schedule.
    std::shared_ptr<net::PeerConnection> launchUpstreamPeer_;
    double launchUpstreamDialledAt_ = 0;
    double upstreamRedialDelay_ = 0; // 0: no loss since the last lasting link
    std::unique_ptr<platform::Timer> upstreamRedialTimer_;
    ExplicitLinkSet explicitLinks_;
    std::vector<std::shared_ptr<net::CommandChannel>> audioPeers_;
    // Links that sent a greeting; they hear the lock state. Forgotten with the link.
    std::vector<const net::CommandChannel*> greetedChannels_;
    std::shared_ptr<relay::RelayEngine> relayEngine_;
    std::unique_ptr<net::PeerAdvertiser> relayDownstreamAdvertiser_;
    // Read by the accepting strands and the engine's media queues; written on the main thread.
    const std::shared_ptr<std::atomic<bool>> relayModeFlag_ = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<std::atomic<bool>> dualDisplayFlag_ = std::make_shared<std::atomic<bool>>(false);
    // Listening to the components' events; ends with the listener.
    std::vector<util::ScopedConnection> subscriptions_;
};

} // namespace tevorin::core
