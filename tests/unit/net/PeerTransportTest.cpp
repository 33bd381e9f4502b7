/*
 * Checks PeerTransport's fixed settings and derived configuration: shared constants, the WebSocket
 * parameters built from the classroom auth, and how a host string becomes a URL and an address to
 * dial. TLS contexts are inspected through OpenSSL for protocol version, suites and the absence of
 * a certificate. handshake runs real TLS handshakes between two contexts over an in-memory BIO
 * pair, driving both ends in turn until both finish or one fails.
 */
#include "net/PeerTransport.hpp"

#include "unit/protocol/AuthHarness.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <utility>

namespace tevorin::net {
namespace {

using protocol::ClassroomAuth;
using protocol::testing::AuthHarness;

TEST(PeerTransportTest, ConstantsAreTheSharedOnes) {
    EXPECT_EQ(PeerTransport::serviceType, "_classroom-ctrl._tcp.");
    EXPECT_EQ(PeerTransport::defaultPort, 4477);
    // The default harness has no PIN.
    const TransportParameters p = PeerTransport::webSocketParameters(AuthHarness().auth);
    EXPECT_TRUE(p.noDelay);
    EXPECT_TRUE(p.keepAlive);
    EXPECT_EQ(p.keepAliveIdleSeconds, 5);
    EXPECT_EQ(p.keepAliveIntervalSeconds, 2);
    EXPECT_EQ(p.keepAliveCount, 3);
    EXPECT_EQ(p.maxMessageBytes, 16'777'216u);
    EXPECT_TRUE(p.autoPong);
    EXPECT_TRUE(p.reuseAddress);
}

TEST(PeerTransportTest, TLSOnlyWithAPINAndTheSwitchOn) {
    EXPECT_FALSE(PeerTransport::webSocketParameters(AuthHarness().auth).usesTLS());
    EXPECT_FALSE(PeerTransport::webSocketParameters(AuthHarness({"1234", false}).auth).usesTLS());

    auto withPIN = AuthHarness::withPIN("1234");
    const auto p = PeerTransport::webSocketParameters(withPIN.auth);
    ASSERT_TRUE(p.tls);
    // The key is derived from the PIN, and the identity is fixed and the same for every PIN.
    EXPECT_EQ(p.tls->key, ClassroomAuth::derivedKeyData("1234"));
    EXPECT_EQ(p.tls->identity, "tevorin-classroom-psk");

    // Read fresh on every call: a PIN stored later applies to the next parameter set.
    AuthHarness stored;
    ASSERT_FALSE(PeerTransport::webSocketParameters(stored.auth).usesTLS());
    // The PIN is set on the same auth object after a plain parameter set has already been built
    // from it.
    ASSERT_TRUE(stored.auth.setClassroomPIN("9876"));
    const auto later = PeerTransport::webSocketParameters(stored.auth);
    ASSERT_TRUE(later.tls);
    EXPECT_EQ(later.tls->key, ClassroomAuth::derivedKeyData("9876"));
}

struct EndpointCase {
    const char* host;
    std::uint16_t port;
    bool tls;
    // url is empty when no URL can be built; dialHost and dialPort are the address expected in
    // either case.
    std::optional<std::string> url;
    std::string dialHost;
    std::uint16_t dialPort;
};

class PeerTransportEndpointTest : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(PeerTransportEndpointTest, BuildsTheURLAndTheHostToDial) {
    const auto& c = GetParam();
    auto h = c.tls ? AuthHarness::withPIN("1234") : AuthHarness();
    const PeerEndpoint e = PeerTransport::endpoint(h.auth, c.host, c.port);
    EXPECT_EQ(e.url, c.url);
    EXPECT_EQ(e.address, (util::HostPort{c.dialHost, c.dialPort}));
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, PeerTransportEndpointTest,
    ::testing::Values(EndpointCase{" 10.0.0.5\n", 0, false, "ws://10.0.0.5:4477/", "10.0.0.5", 4477},
                      EndpointCase{"192.168.1.20", 4477, false, "ws://192.168.1.20:4477/", "192.168.1.20", 4477},
                      EndpointCase{"fe80::1", 5000, false, "ws://[fe80::1]:5000/", "fe80::1", 5000},
                      EndpointCase{"[fe80::1]", 5000, false, "ws://[fe80::1]:5000/", "fe80::1", 5000},
                      EndpointCase{"student-07.local", 4477, true, "wss://student-07.local:4477/", "student-07.local",
                                   4477},
                      // Not a valid URL host: the host-and-port fallback.
                      EndpointCase{"bad host/x", 4477, false, std::nullopt, "bad host/x", 4477},
                      EndpointCase{"fe80::1%eth0", 4477, false, std::nullopt, "fe80::1%eth0", 4477},
                      EndpointCase{"  ", 4477, false, std::nullopt, "", 4477}));

// Keeps stack order, so comparisons also check the order of suites.
std::vector<std::string> names(STACK_OF(SSL_CIPHER) * ciphers) {
    std::vector<std::string> out;
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        out.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
    return out;
}

TEST(PeerTransportTest, TLSContextOffersOnlyThePSKSuitesOverTLS12) {
    const PreSharedKey psk{ClassroomAuth::derivedKeyData("1234"), std::string(ClassroomAuth::kPSKIdentity)};
    for (auto role : {PeerTransport::TLSRole::client, PeerTransport::TLSRole::server}) {
        auto context = PeerTransport::makeTLSContext(psk, role);
        ASSERT_TRUE(context);
        SSL_CTX* ctx = context->native_handle();
        // Minimum and maximum are both TLS 1.2, so no other version can be negotiated.
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_2_VERSION);
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), SSL_free);
        ASSERT_TRUE(ssl);
        const std::vector<std::string> both{"ECDHE-PSK-CHACHA20-POLY1305", "PSK-AES128-GCM-SHA256"};
        EXPECT_EQ(names(SSL_get_ciphers(ssl.get())), both);
        if (role == PeerTransport::TLSRole::client) {
            // What a ClientHello would really offer, after the security level in force has filtered it.
            STACK_OF(SSL_CIPHER)* offered = SSL_get1_supported_ciphers(ssl.get());
            EXPECT_EQ(names(offered), both);
            sk_SSL_CIPHER_free(offered);
        }
        // PSK-only: neither role carries a certificate.
        EXPECT_EQ(SSL_CTX_get0_certificate(ctx), nullptr);
    }
}

using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// One TLS handshake over an in-memory BIO pair: the suite both ends agreed on, or none.
std::optional<std::string> handshake(SSL_CTX* clientContext, SSL_CTX* serverContext) {
    SslPtr client(SSL_new(clientContext), SSL_free);
    SslPtr server(SSL_new(serverContext), SSL_free);
    BIO* clientSide = nullptr;
    BIO* serverSide = nullptr;
    // Size 0 lets OpenSSL choose the buffer sizes. Each SSL then owns its BIO end and frees it in
    // SSL_free.
    if (!client || !server || BIO_new_bio_pair(&clientSide, 0, &serverSide, 0) != 1) return std::nullopt;
    SSL_set_bio(client.get(), clientSide, clientSide);
    SSL_set_bio(server.get(), serverSide, serverSide);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    bool clientDone = false;
    bool serverDone = false;
    // Each round lets both ends advance as far as they can; 32 rounds bounds the loop if the
    // handshake stalls.
    for (int round = 0; round < 32 && !(clientDone && serverDone); ++round) {
        for (auto [ssl, done] : {std::pair{client.get(), &clientDone}, std::pair{server.get(), &serverDone}}) {
            if (*done) continue;
            const int result = SSL_do_handshake(ssl);
            if (result == 1) {
                *done = true;
            } else if (const int error = SSL_get_error(ssl, result);
                       error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                // Clears OpenSSL's per-thread error queue so a failed handshake leaves nothing for
                // later tests to find.
                ERR_clear_error();
                return std::nullopt;
            }
        }
    }
    if (!clientDone || !serverDone) return std::nullopt;
    // Both ends must report the same suite.
    const std::string agreed = SSL_CIPHER_get_name(SSL_get_current_cipher(client.get()));
    EXPECT_EQ(agreed, SSL_CIPHER_get_name(SSL_get_current_cipher(server.get())));
    return agreed;
}

struct HandshakeCase {
    const char* name;
    const char* clientPIN;
    const char* clientOnly; // a peer that speaks just this suite; null: our own context
    const char* serverOnly;
    std::optional<std::string> agreed; // none: the handshake fails
};

class PeerTransportHandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

// When given, only narrows the context's suites, so the peer then offers or accepts just that one.
TEST_P(PeerTransportHandshakeTest, AgreesOnTheEphemeralSuiteWhenBothEndsAreOurs) {
    const auto& c = GetParam();
    auto makeContext = [](const char* pin, PeerTransport::TLSRole role, const char* only) {
        auto context = PeerTransport::makeTLSContext(
            PreSharedKey{ClassroomAuth::derivedKeyData(pin), std::string(ClassroomAuth::kPSKIdentity)}, role);
        if (context && only) {
            EXPECT_EQ(SSL_CTX_set_cipher_list(context->native_handle(), only), 1);
        }
        return context;
    };
    auto client = makeContext(c.clientPIN, PeerTransport::TLSRole::client, c.clientOnly);
    // The server always uses PIN 123456, so a different client PIN derives a different key and the
    // handshake fails.
    auto server = makeContext("123456", PeerTransport::TLSRole::server, c.serverOnly);
    ASSERT_TRUE(client && server);
    EXPECT_EQ(handshake(client->native_handle(), server->native_handle()), c.agreed);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerTransportHandshakeTest,
    ::testing::Values(
        HandshakeCase{"ours", "123456", nullptr, nullptr, "ECDHE-PSK-CHACHA20-POLY1305"},
        // The server's order wins even when a client lists the compatible suite first.
        HandshakeCase{"clientPrefersCompatible", "123456", "PSK-AES128-GCM-SHA256:ECDHE-PSK-CHACHA20-POLY1305", nullptr,
                      "ECDHE-PSK-CHACHA20-POLY1305"},
        HandshakeCase{"compatibleTeacher", "123456", "PSK-AES128-GCM-SHA256", nullptr, "PSK-AES128-GCM-SHA256"},
        HandshakeCase{"compatibleServer", "123456", nullptr, "PSK-AES128-GCM-SHA256", "PSK-AES128-GCM-SHA256"},
        HandshakeCase{"wrongPIN", "654321", nullptr, nullptr, std::nullopt},
        HandshakeCase{"wrongPINCompatible", "654321", "PSK-AES128-GCM-SHA256", nullptr, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tevorin::net
