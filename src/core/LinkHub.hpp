#pragma once
// The student node's links: advertises the node, accepts teacher links (or dials an upstream
// node) under the admission limits, greets them, hands their media to the media router and their
// commands to the dispatcher, asks for keyframes, stops every stream when the last teacher leaves,
// and switches between student and relay mode. Publishes the node's reachability.
// Thread-safety: every member runs on the main executor, except that accepted sockets are taken
// on the advertisers' strands.
#include "core/DispatchTargets.hpp"
#include "core/ExplicitLinkSet.hpp"
#include "core/InAppLog.hpp"
#include "core/MediaRouter.hpp"
#include "core/RelayModeController.hpp"
#include "core/StudentLaunchOptions.hpp"
#include "net/CommandChannel.hpp"
#include "net/LinkAdmission.hpp"
#include "net/PeerConnection.hpp"
#include "net/PeerTransport.hpp"
#include "platform/ServiceDiscovery.hpp"
#include "platform/Timer.hpp"
#include "protocol/CommandMessage.hpp"
#include "protocol/LockStatePayload.hpp"
#include "protocol/MulticastRepairPayload.hpp"
#include "util/Signal.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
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

// What the window and the tray show of the node and its links.
struct LinkStatus {
    std::string deviceName;
    bool isLocked = false;
    // Teacher links (audio channels are none).
    int connectionCount = 0;
    std::string currentWiFiName;
    std::string localIP;
    std::uint16_t listeningPort = net::PeerTransport::defaultPort;
};

class LinkHub final : public LinkControl, public std::enable_shared_from_this<LinkHub> {
public:
    struct Dependencies {
        // What every link is built with (the main thread is its command executor).
        net::PeerConnection::Dependencies linkDependencies;
        platform::TimerFactory& timers;
        platform::ServiceDiscovery& discovery;
        InAppLog& log;
        std::string deviceID;
        device::WiFiMonitor* wiFiMonitor = nullptr;
        // The LAN address to show; refreshed with every Wi-Fi change.
        std::function<std::string()> localIPAddress;
        MediaRouter& media;
        RelayModeController& relay;
        // Main thread: a link's accepted control message.
        std::function<void(const protocol::CommandMessage&, const std::shared_ptr<net::CommandChannel>&)> dispatch;
        // Opens an outgoing link; tests replace it.
        std::function<std::shared_ptr<net::PeerConnection>(const std::string& host, std::uint16_t port)> openLink;
        // This machine's addresses and names, asked on the main thread only for a link to our
        // own listening port (getifaddrs: no bus, no waiting).
        std::function<std::vector<std::string>()> ownHosts;
    };

    // The upstream of the command line is dialled again after each loss, waiting longer each time
    // (its relay may start after this student); a link that lasted this long starts afresh.
    static constexpr double kFirstUpstreamRedialSeconds = 1;
    static constexpr double kMaxUpstreamRedialSeconds = 30;

    // Creates the hub; call start() next (from the main executor).
    static std::shared_ptr<LinkHub> create(Dependencies dependencies, StudentLaunchOptions options);
    ~LinkHub();

    // The whole service start: advertiser, upstream link (or the relay's links), Wi-Fi monitor.
    void start();

    const LinkStatus& status() const { return status_; }
    // Main thread; after every change of status().
    util::Signal<const LinkStatus&> onStatusChanged;
    const std::string& deviceID() const { return deps_.deviceID; }

    // Any thread (the advertiser's strand): admits and starts the link; the main thread hears of it.
    void acceptPeerConnection(boost::asio::ip::tcp::socket socket);
    void connectToExplicitUpstream(const std::string& host, std::uint16_t port) override;
    void reply(net::CommandChannel& channel, protocol::CommandType type, std::optional<std::string> payload) override;
    void markAudioChannel(const std::shared_ptr<net::CommandChannel>& channel) override;
    void markGreeted(const net::CommandChannel& channel) override;
    std::shared_ptr<net::CommandChannel> firstLink() const override;
    bool isUpstreamLink(const net::CommandChannel& channel) const override;
    void sendKeyframeRequestToTeacher();
    // Main thread: a multicast repair request, to the open link from `linkAddress` only (the
    // teacher that started the stream); none open, nothing sent.
    void sendRepairRequest(const std::string& linkAddress, const protocol::MulticastRepairPayload& request);
    // Tells every linked teacher (and relay) that greeted where the lock stands.
    void sendLockState(const protocol::LockStatePayload& lockState);
    void showLocked(bool locked);
    // Switches between student and relay mode; `dualDisplay`, when given, applies first whether or
    // not the mode changes. Entering relay mode ends every student-side link.
    void setRelayMode(bool enabled, std::optional<bool> dualDisplay);
    void setRelayDualDisplay(bool enabled);

    std::size_t connectionListSize() const { return connections_.size(); }
    std::size_t audioPeerCount() const { return audioPeers_.size(); }
    bool hasExplicitUpstream() const { return explicitUpstreamPeer_ != nullptr; }
    std::size_t explicitLinkCount() const { return explicitLinks_.size(); }

private:
    LinkHub(Dependencies dependencies, StudentLaunchOptions options);

    void publish() { onStatusChanged.emit(status_); }
    void startService();
    void registerAcceptedConnection(const std::shared_ptr<net::PeerConnection>& connection);
    void installConnectionCallbacks(const std::shared_ptr<net::PeerConnection>& connection, bool accepted);
    void onAcceptedConnectionLost(const std::shared_ptr<net::PeerConnection>& connection);
    void onExplicitConnectionLost(const std::shared_ptr<net::PeerConnection>& connection);
    void dialLaunchUpstream();
    void scheduleUpstreamRedial();
    void removeConnection(const net::CommandChannel* connection);
    void endStudentLinks();
    // On an accepting strand: a socket for the relay engine, through the same admission.
    void acceptRelayConnection(boost::asio::ip::tcp::socket socket);
    RelayModeController::Admit relayAdmission();
    protocol::CommandMessage makeMessage(protocol::CommandType type, std::optional<std::string> payload) const;

    Dependencies deps_;
    StudentLaunchOptions options_;
    // What accepting threads read: set before the hub starts and constant afterwards.
    const std::string helloDeviceName_;
    net::LinkAdmission linkAdmission_;
    LinkStatus status_;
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
    // Listening to the components' events; ends with the hub.
    std::vector<util::ScopedConnection> subscriptions_;
};

} // namespace tevorin::core
