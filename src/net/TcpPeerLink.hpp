#pragma once
// The production PeerLink: a WebSocket over TCP, inside TLS 1.2 with a pre-shared key when the
// parameters carry one. A client resolves and connects first; both ends set the socket options
// (no delay, keep-alive 5/2/3) and shake hands (TLS, then WebSocket).
// Thread-safety: the factories are safe from any thread; the link itself is a PeerLink.
#include "net/PeerLink.hpp"
#include "net/PeerTransport.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>
#include <string>

namespace tevorin::net {

// Dials `endpoint` with `parameters`. Null when the TLS context cannot be built (logged).
std::shared_ptr<PeerLink> makeTcpClientLink(platform::Strand strand, const TransportParameters& parameters,
                                            const PeerEndpoint& endpoint);
// Moves an accepted socket onto `strand`. Null when that or the TLS context fails (logged).
std::shared_ptr<PeerLink> makeTcpServerLink(platform::Strand strand, boost::asio::ip::tcp::socket accepted,
                                            const TransportParameters& parameters);

namespace tcp_link {
// "address:port", an IPv6 address in brackets.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);
// The plain and the TLS link, each built in a file of its own (TcpPlainLink.cpp, TcpTLSLink.cpp).
std::shared_ptr<PeerLink> makePlainClient(platform::Strand strand, const TransportParameters& parameters,
                                          const PeerEndpoint& endpoint);
std::shared_ptr<PeerLink> makePlainServer(platform::Strand strand, const TransportParameters& parameters,
                                          boost::beast::tcp_stream accepted, std::string address);
std::shared_ptr<PeerLink> makeTLSClient(platform::Strand strand, const TransportParameters& parameters,
                                        const PeerEndpoint& endpoint,
                                        std::shared_ptr<boost::asio::ssl::context> context);
std::shared_ptr<PeerLink> makeTLSServer(platform::Strand strand, const TransportParameters& parameters,
                                        boost::beast::tcp_stream accepted, std::string address,
                                        std::shared_ptr<boost::asio::ssl::context> context);
} // namespace tcp_link

} // namespace tevorin::net
