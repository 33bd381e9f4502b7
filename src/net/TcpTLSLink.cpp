// The TLS-PSK link, compiled apart from the plain one.
#include "net/TcpLink.hpp"

namespace tevorin::net::tcp_link {

std::shared_ptr<PeerLink> makeTLSClient(platform::Strand strand, const TransportParameters& parameters,
                                        const PeerEndpoint& endpoint, std::shared_ptr<asio::ssl::context> context) {
    // Same construction as the plain client, but over TLSStream, with ownership of the TLS context
    // moved into the link.
    return std::make_shared<TcpLink<TLSStream>>(strand, parameters, endpoint, std::move(context));
}

std::shared_ptr<PeerLink> makeTLSServer(platform::Strand strand, const TransportParameters& parameters,
                                        beast::tcp_stream accepted, std::string address,
                                        std::shared_ptr<asio::ssl::context> context) {
    // The accepted stream, its address text and the TLS context are all moved into the link, which
    // is built over TLSStream instead of the bare stream.
    return std::make_shared<TcpLink<TLSStream>>(strand, parameters, std::move(accepted), std::move(address),
                                                std::move(context));
}

} // namespace tevorin::net::tcp_link
