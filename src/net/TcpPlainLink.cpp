// The plain TCP link, compiled apart from the TLS one.
#include "net/TcpLink.hpp"

namespace tevorin::net::tcp_link {

std::shared_ptr<PeerLink> makePlainClient(platform::Strand strand, const TransportParameters& parameters,
                                          const PeerEndpoint& endpoint) {
    // A client link over an unencrypted stream. The null last argument takes the place where the
    // TLS links pass their context.
    return std::make_shared<TcpLink<beast::tcp_stream>>(strand, parameters, endpoint, nullptr);
}

std::shared_ptr<PeerLink> makePlainServer(platform::Strand strand, const TransportParameters& parameters,
                                          beast::tcp_stream accepted, std::string address) {
    // Moves the strand-bound stream and the address text, which is empty when the remote endpoint
    // was unreadable, into the link with no TLS context.
    return std::make_shared<TcpLink<beast::tcp_stream>>(strand, parameters, std::move(accepted), std::move(address),
                                                        nullptr);
}

} // namespace tevorin::net::tcp_link
