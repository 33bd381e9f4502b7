#pragma once
// The production PeerLink: a WebSocket over TCP, inside TLS 1.2 with a pre-shared key when the
// parameters carry one. A client resolves and connects first; both ends set the socket options
// (no delay, keep-alive 5/2/3) and shake hands (TLS, then WebSocket).
// Thread-safety: the factories are safe from any thread; the link itself is a PeerLink.
#include "net/PeerLink.hpp"
#include "net/PeerTransport.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace tevorin::net {

// Dials `endpoint` with `parameters`. Null when the TLS context cannot be built (logged).
std::shared_ptr<PeerLink> makeTcpClientLink(platform::Strand strand, const TransportParameters& parameters,
                                            const PeerEndpoint& endpoint);
// Moves an accepted socket onto `strand`. Null when that or the TLS context fails (logged).
std::shared_ptr<PeerLink> makeTcpServerLink(platform::Strand strand, boost::asio::ip::tcp::socket accepted,
                                            const TransportParameters& parameters);

} // namespace tevorin::net
