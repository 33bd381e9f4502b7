#pragma once
// Lists the "_classroom-ctrl._tcp" services on the LAN and reads their TXT records ("role", "id")
// into DiscoveredPeer values. Callbacks run on the browser's strand "tevorin.bonjour.browser" and
// must hand work to their owner's executor.
// Thread-safety: all public members are safe from any thread.
#include "platform/ServiceDiscovery.hpp"
#include "protocol/PeerNodeRole.hpp"
#include "util/HostPort.hpp"
#include "util/Signal.hpp"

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
    struct DiscoveredPeer {
        util::HostPort endpoint; // its numeric address and port
        std::string name;        // instance name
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

    // Emitted on the browser's strand; they belong to the browsing machinery, which may finish a
    // report after this object is gone. Found: address and service name.
    util::Signal<const util::HostPort&, const std::string&>& onPeerFound();
    util::Signal<const DiscoveredPeer&>& onPeerDiscovered();
    util::Signal<const util::HostPort&>& onPeerLost();

    // No TXT record: student, no node ID, empty map. Otherwise the role is read case-insensitively
    // (missing or unknown: student) and an empty "id" counts as none.
    static TXTRecordInfo extractTXTRecord(const platform::BrowsedService& service);

private:
    class Core;
    std::shared_ptr<Core> core_;
};

} // namespace tevorin::net
