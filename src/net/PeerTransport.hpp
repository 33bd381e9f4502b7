#pragma once
// How every peer link is built: service type, default port, the parameter set of one link (TCP
// options, optional TLS 1.2 with a pre-shared key, WebSocket limits) and the endpoint of a host.
// Thread-safety: stateless; every function is safe from any thread. Parameters are read from
// ClassroomAuth on each call and never cached, so a changed PIN applies to the next link only.
#include "protocol/ClassroomAuth.hpp"
#include "util/HostPort.hpp"

#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tevorin::net {

// The one pre-shared key of a TLS link and the identity it is offered under.
struct PreSharedKey {
    protocol::ClassroomAuth::Key key{};
    std::string identity;
};

// Everything a peer link is built with; a fresh value on every PeerTransport call.
struct TransportParameters {
    bool noDelay = true;
    bool keepAlive = true;
    int keepAliveIdleSeconds = 5;
    int keepAliveIntervalSeconds = 2;
    int keepAliveCount = 3;
    // Present only when TLS is switched on and a PIN exists; otherwise the link is plain TCP.
    std::optional<PreSharedKey> tls;
    static constexpr std::size_t defaultMaxMessageBytes = 16 * 1024 * 1024;
    std::size_t maxMessageBytes = defaultMaxMessageBytes;
    bool autoPong = true;
    // For listening sockets (SO_REUSEADDR); an outgoing link has no use for it.
    bool reuseAddress = true;

    bool usesTLS() const { return tls.has_value(); }
};

// Where to dial: the URL text when the host forms a valid URL, and always the host and port.
struct PeerEndpoint {
    std::optional<std::string> url; // e.g. "ws://10.0.0.5:4477/"; none = host-and-port fallback
    util::HostPort address;         // the host trimmed, without IPv6 brackets

    bool operator==(const PeerEndpoint&) const = default;
};

class PeerTransport {
public:
    static constexpr std::string_view serviceType = "_classroom-ctrl._tcp.";
    static constexpr std::uint16_t defaultPort = 4477;
    // With the plain PSK suite a captured handshake lets a listener test PIN guesses offline; with
    // an ephemeral-key PSK suite (ECDHE-PSK, RFC 5489) it does not. Both ends of ours offer and
    // prefer that one; TLS_PSK_WITH_AES_128_GCM_SHA256 (0x00A8) stays for teacher stations that
    // speak only it. A server's order wins, so our student picks the ephemeral suite when offered.
    static constexpr std::string_view kEphemeralKeyCipher = "ECDHE-PSK-CHACHA20-POLY1305";
    static constexpr std::string_view kCompatibleCipher = "PSK-AES128-GCM-SHA256";
    static constexpr std::string_view kCipherList = "ECDHE-PSK-CHACHA20-POLY1305:PSK-AES128-GCM-SHA256";
    static constexpr std::string_view kECDHEGroups = "X25519:P-256";

    enum class TLSRole { client, server };

    // TLS only when auth.isTLSEnabled() and a PIN exists; PSK = derivedKeyData(PIN).
    static TransportParameters webSocketParameters(const protocol::ClassroomAuth& auth);

    // Port 0 means defaultPort; the host is trimmed, an IPv6 literal bracketed in the URL; "wss"
    // when auth.isTLSEnabled(), else "ws".
    static PeerEndpoint endpoint(const protocol::ClassroomAuth& auth, std::string_view host,
                                 std::uint16_t port = defaultPort);

    // A TLS 1.2-only context offering just the two PSK suites of kCipherList, with no certificate. Null when the
    // parameters carry no key or OpenSSL refuses a setting (logged).
    static std::shared_ptr<boost::asio::ssl::context> makeTLSContext(const PreSharedKey& psk, TLSRole role);
};

} // namespace tevorin::net
