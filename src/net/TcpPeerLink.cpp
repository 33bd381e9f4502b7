/*
 * Picks the plain or the TLS link for each side, building a TLS context only when parameters.tls
 * is set and returning null if it cannot be built. The server side first moves the accepted socket
 * onto the caller's strand and returns null if that fails.
 */
#include "net/TcpPeerLink.hpp"

#include "util/HostPort.hpp"

namespace tevorin::net {

using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

std::string tcp_link::endpointText(const tcp::endpoint& endpoint) {
    return util::toText({endpoint.address().to_string(), endpoint.port()});
}

std::shared_ptr<PeerLink> makeTcpClientLink(platform::Strand strand, const TransportParameters& parameters,
                                            const PeerEndpoint& endpoint) {
    if (!parameters.tls) return tcp_link::makePlainClient(strand, parameters, endpoint);
    auto context = PeerTransport::makeTLSContext(*parameters.tls, PeerTransport::TLSRole::client);
    if (!context) return nullptr;
    return tcp_link::makeTLSClient(strand, parameters, endpoint, std::move(context));
}

std::shared_ptr<PeerLink> makeTcpServerLink(platform::Strand strand, tcp::socket accepted,
                                            const TransportParameters& parameters) {
    error_code error;
    const auto remote = accepted.remote_endpoint(error);
    // A failed remote_endpoint leaves the address empty but does not fail the link. The error_code
    // is then reused for the moves below.
    const std::string address = error ? std::string() : tcp_link::endpointText(remote);
    // Move the descriptor onto a stream bound to our strand (moving the socket would keep the
    // acceptor's executor).
    boost::beast::tcp_stream stream(strand);
    const auto protocol = accepted.local_endpoint(error).protocol();
    if (!error) {
        // release() detaches the native descriptor so the old socket does not close it. assign()
        // then gives it to the strand-bound stream with the local protocol (v4 or v6).
        const auto handle = accepted.release(error);
        if (!error) stream.socket().assign(protocol, handle, error);
    }
    if (error) return nullptr;
    if (!parameters.tls) return tcp_link::makePlainServer(strand, parameters, std::move(stream), address);
    auto context = PeerTransport::makeTLSContext(*parameters.tls, PeerTransport::TLSRole::server);
    if (!context) return nullptr;
    return tcp_link::makeTLSServer(strand, parameters, std::move(stream), address, std::move(context));
}

} // namespace tevorin::net
