#include "net/PeerTransport.hpp"

#include "unit/protocol/AuthHarness.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>

namespace tevorin::net {
namespace {

using protocol::ClassroomAuth;
using protocol::testing::AuthHarness;

TEST(PeerTransportTest, ConstantsAreTheSharedOnes) {
    EXPECT_EQ(PeerTransport::serviceType, "_classroom-ctrl._tcp.");
    EXPECT_EQ(PeerTransport::defaultPort, 4477);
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
    EXPECT_EQ(p.tls->key, ClassroomAuth::derivedKeyData("1234"));
    EXPECT_EQ(p.tls->identity, "tevorin-classroom-psk");

    // Read fresh on every call: a PIN stored later applies to the next parameter set.
    AuthHarness stored;
    ASSERT_FALSE(PeerTransport::webSocketParameters(stored.auth).usesTLS());
    ASSERT_TRUE(stored.auth.setClassroomPIN("9876"));
    const auto later = PeerTransport::webSocketParameters(stored.auth);
    ASSERT_TRUE(later.tls);
    EXPECT_EQ(later.tls->key, ClassroomAuth::derivedKeyData("9876"));
}

struct EndpointCase {
    const char* host;
    std::uint16_t port;
    bool tls;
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

std::vector<std::string> names(STACK_OF(SSL_CIPHER) * ciphers) {
    std::vector<std::string> out;
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        out.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
    return out;
}

TEST(PeerTransportTest, TLSContextOffersOnlyThePSKSuiteOverTLS12) {
    const PreSharedKey psk{ClassroomAuth::derivedKeyData("1234"), std::string(ClassroomAuth::kPSKIdentity)};
    for (auto role : {PeerTransport::TLSRole::client, PeerTransport::TLSRole::server}) {
        auto context = PeerTransport::makeTLSContext(psk, role);
        ASSERT_TRUE(context);
        SSL_CTX* ctx = context->native_handle();
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_2_VERSION);
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), SSL_free);
        ASSERT_TRUE(ssl);
        EXPECT_EQ(names(SSL_get_ciphers(ssl.get())), std::vector<std::string>{"PSK-AES128-GCM-SHA256"});
        if (role == PeerTransport::TLSRole::client) {
            // What a ClientHello would really offer, after the security level in force has filtered it.
            STACK_OF(SSL_CIPHER)* offered = SSL_get1_supported_ciphers(ssl.get());
            EXPECT_EQ(names(offered), std::vector<std::string>{"PSK-AES128-GCM-SHA256"});
            sk_SSL_CIPHER_free(offered);
        }
        EXPECT_EQ(SSL_CTX_get0_certificate(ctx), nullptr);
    }
}

} // namespace
} // namespace tevorin::net
