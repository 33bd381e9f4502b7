#pragma once
// Relay mode: the relay engine and its events, the secondary downstream listener, whether this
// relay also shows what it forwards (dual display), and the relay status the window shows. The
// link hub decides when the mode changes and hands over the sockets accepted meanwhile.
// Thread-safety: main thread only, except isRelaying(), isDualDisplay() and
// acceptConnection(), which the accepting strands and the engine's queues call.
#include "core/InAppLog.hpp"
#include "core/MediaRouter.hpp"
#include "core/StudentLaunchOptions.hpp"
#include "net/LinkAdmission.hpp"
#include "net/PeerConnection.hpp"
#include "net/PeerTransport.hpp"
#include "platform/Executor.hpp"
#include "platform/ServiceDiscovery.hpp"
#include "platform/Timer.hpp"
#include "protocol/CommandMessage.hpp"
#include "relay/RelayEngine.hpp"
#include "util/Signal.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::net {
class PeerAdvertiser;
} // namespace tevorin::net

namespace tevorin::core {

struct RelayStatus {
    bool isRelayMode = false;
    bool isRelayDualDisplay = false;
    bool hasUpstreamConnection = false;
    std::optional<std::string> upstreamTeacherName;
    int relayDownstreamCount = 0;
    std::vector<std::string> relayDownstreamNames;
    std::uint64_t relayForwardedVideoCount = 0;
    std::uint64_t relayForwardedAudioCount = 0;
    int relayCachedIDRCount = 0;
};

class RelayModeController : public std::enable_shared_from_this<RelayModeController> {
public:
    struct Dependencies {
        platform::ExecutorPtr mainExecutor;
        // "tevorin.relay.control", the relay engine's queue; none: this node cannot relay.
        platform::ExecutorPtr relayControlQueue;
        // What the engine's links are built with.
        net::PeerConnection::Dependencies linkDependencies;
        platform::TimerFactory& timers;
        platform::ServiceDiscovery& discovery;
        InAppLog& log;
        // Shows and plays what a relay with dual display forwards; stops it when that ends.
        MediaRouter& media;
        // Opens an outgoing link; tests replace it.
        relay::RelayEngine::OpenLink openLink = nullptr;
        // Main thread: a command from upstream that a relay with dual display also obeys.
        std::function<void(const protocol::CommandMessage&)> obeyRelayed;
        std::string deviceID;
        std::string deviceName;
        const StudentLaunchOptions& options;
    };

    static std::shared_ptr<RelayModeController> create(Dependencies dependencies);
    ~RelayModeController();

    const RelayStatus& status() const { return status_; }
    // Main thread; after every change of status().
    util::Signal<const RelayStatus&> onStatusChanged;
    // The engine; none when the node was built without a relay queue.
    relay::RelayEngine* engine() const { return engine_.get(); }

    // Any thread.
    bool isRelaying() const { return relayModeFlag_->load(); }
    // Any thread (an accepting strand): hands an admitted socket to the engine.
    void acceptConnection(boost::asio::ip::tcp::socket socket, const net::TransportParameters& parameters,
                          std::unique_ptr<net::LinkAdmission::Ticket> ticket);
    // Sockets the secondary listener accepts go through the hub's admission.
    using Admit = std::function<void(boost::asio::ip::tcp::socket)>;

    // Main thread, at the node's start: builds the engine, and starts it for a relay launched as one.
    void start();
    // Once the node listens: a relay launched as one opens its secondary listener and dials its
    // downstream and upstream nodes. False for a student launch (or a node that cannot relay).
    bool dialAtLaunch(std::uint16_t listeningPort, Admit admit);
    // Applies first whether or not the mode changes; turning it off while relaying stops the stream.
    void setDualDisplay(bool enabled);
    // Relay mode on `port` (the engine, the secondary listener), or back to student mode.
    void enter(std::uint16_t port, Admit admit);
    void leave();
    void setListenPort(std::uint16_t port);

private:
    explicit RelayModeController(Dependencies dependencies);
    void createEngine();
    void startSecondaryAdvertiserIfNeeded(std::uint16_t listeningPort, Admit admit);
    void refresh(const std::optional<relay::TelemetrySnapshot>& snapshot);
    void publish() { onStatusChanged.emit(status_); }

    Dependencies deps_;
    RelayStatus status_;
    std::shared_ptr<relay::RelayEngine> engine_;
    std::unique_ptr<net::PeerAdvertiser> downstreamAdvertiser_;
    // Read by the accepting strands and the engine's media queues; written on the main thread.
    const std::shared_ptr<std::atomic<bool>> relayModeFlag_ = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<std::atomic<bool>> dualDisplayFlag_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<util::ScopedConnection> subscriptions_;
};

} // namespace tevorin::core
