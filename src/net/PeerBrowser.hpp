#pragma once
// Lists the "_classroom-ctrl._tcp" services on the LAN and reads their TXT records ("role", "id")
// into DiscoveredPeer values. Callbacks run on the browser's strand "tevorin.bonjour.browser" and
// must hand work to their owner's executor.
// Thread-safety: all public members are safe from any thread.
#include "platform/ServiceDiscovery.hpp"
#include "protocol/PeerNodeRole.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tevorin::net {

class PeerBrowser {
public:
    // Where a discovered service listens: its numeric address and port.
    struct Endpoint {
        std::string host;
        std::uint16_t port = 0;
        bool operator==(const Endpoint&) const = default;
    };

    struct DiscoveredPeer {
        Endpoint endpoint;
        std::string name; // instance name
        protocol::PeerNodeRole role = protocol::PeerNodeRole::student;
        std::optional<std::string> nodeID;
        platform::TxtRecord txt; // the whole record
        bool operator==(const DiscoveredPeer&) const = default;
    };

    // What a TXT record says about its node.
    struct TXTRecordInfo {
        protocol::PeerNodeRole role = protocol::PeerNodeRole::student;
        std::optional<std::string> nodeID;
        platform::TxtRecord txt;
        bool operator==(const TXTRecordInfo&) const = default;
    };

    using OnPeerFound = std::function<void(const Endpoint&, const std::string& name)>;
    using OnPeerDiscovered = std::function<void(const DiscoveredPeer&)>;
    using OnPeerLost = std::function<void(const Endpoint&)>;

    static constexpr std::string_view kQueueLabel = "tevorin.bonjour.browser";

    PeerBrowser(boost::asio::io_context& io, platform::ServiceDiscovery& discovery);
    // Stops, like stop().
    ~PeerBrowser();
    PeerBrowser(const PeerBrowser&) = delete;
    PeerBrowser& operator=(const PeerBrowser&) = delete;

    // (Re)starts browsing; results of an earlier start are ignored from now on.
    void start();
    // Stops browsing; safe to call twice.
    void stop();

    void setOnPeerFound(OnPeerFound callback);
    void setOnPeerDiscovered(OnPeerDiscovered callback);
    void setOnPeerLost(OnPeerLost callback);

    // No TXT record: student, no node ID, empty map. Otherwise the role is read case-insensitively
    // (missing or unknown: student) and an empty "id" counts as none.
    static TXTRecordInfo extractTXTRecord(const platform::BrowsedService& service);

private:
    class Core;
    std::shared_ptr<Core> core_;
};

} // namespace tevorin::net
