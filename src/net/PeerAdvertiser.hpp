#pragma once
// The node's listening socket and its DNS-SD publication ("_classroom-ctrl._tcp", TXT "role" and
// "id"). Prefers one port (4477 by default) and, when that port cannot be listened on or the listener
// fails, retries once on a system-chosen port. Accept errors that only say the process is short of
// descriptors, buffers or memory for a moment pause accepting briefly instead. Every accepted socket goes to the owner,
// on the advertiser's strand "tevorin.bonjour.advertiser"; the owner wraps it in a server-mode PeerConnection.
// Thread-safety: all public members are safe from any thread; onConnection runs on the strand.
#include "platform/ServiceDiscovery.hpp"
#include "protocol/PeerNodeRole.hpp"
#include "util/FileIO.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tevorin::net {

enum class PeerAdvertiserError {
    // The listener came up without a usable port.
    invalidPort = 1,
};

const std::error_category& peerAdvertiserCategory();
std::error_code make_error_code(PeerAdvertiserError error);

} // namespace tevorin::net

template <> struct std::is_error_code_enum<tevorin::net::PeerAdvertiserError> : std::true_type {};

namespace tevorin::net {

class PeerAdvertiser {
public:
    using Error = PeerAdvertiserError;
    // Receives each accepted connection; the socket's executor is the io_context itself.
    using OnConnection = std::function<void(boost::asio::ip::tcp::socket)>;

    static constexpr std::string_view kQueueLabel = "tevorin.bonjour.advertiser";

    // `preferredPort` absent or 0: a system-chosen port and no fallback.
    PeerAdvertiser(boost::asio::io_context& io, platform::ServiceDiscovery& discovery, std::string serviceName,
                   std::optional<std::uint16_t> preferredPort, protocol::PeerNodeRole role, std::string nodeID);
    // Prefers PeerTransport::defaultPort (4477).
    PeerAdvertiser(boost::asio::io_context& io, platform::ServiceDiscovery& discovery, std::string serviceName,
                   protocol::PeerNodeRole role, std::string nodeID);
    // Stops, like stop().
    ~PeerAdvertiser();
    PeerAdvertiser(const PeerAdvertiser&) = delete;
    PeerAdvertiser& operator=(const PeerAdvertiser&) = delete;

    // A socket already bound and listening, handed over by the process that started this one: every
    // start() listens on a duplicate of it instead of binding, so the port stays this machine's
    // across restarts and no other process can take it. Before the first start().
    void listenOn(std::shared_ptr<const util::UniqueFd> socket);

    // (Re)starts listening and advertising; the previous listener is closed first, so the same
    // preferred port is listened on again. Returns only the
    // errors of creating the socket; a failed bind or listen is logged and handled by the fallback,
    // and shows as actualPort() being absent when nothing could listen.
    [[nodiscard]] std::error_code start(OnConnection onConnection);
    // Republishes the TXT record in place; the socket, its port and accepted connections stay.
    void updateRole(protocol::PeerNodeRole role, std::string nodeID);
    // Stops advertising and listening (the port is free on return); safe to call twice.
    void stop();
    // The port of the current listener; none without one.
    std::optional<std::uint16_t> actualPort() const;

    // The advertised TXT record: "role" always, "id" only when the node ID is not empty.
    static platform::TxtRecord txtRecord(protocol::PeerNodeRole role, const std::string& nodeID);

private:
    class Core;
    std::shared_ptr<Core> core_;
};

} // namespace tevorin::net
