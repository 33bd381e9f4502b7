#include "net/PeerTransport.hpp"

#include "diag/DiagLog.hpp"
#include "util/Text.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tevorin::net {
namespace {

// The key lives in the SSL_CTX's own ex-data slot, so it is freed (and wiped) with the context.
void freeKey(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    if (auto* psk = static_cast<PreSharedKey*>(ptr)) {
        OPENSSL_cleanse(psk->key.data(), psk->key.size());
        delete psk;
    }
}

int keyIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeKey);
    return index;
}

const PreSharedKey* keyOf(SSL* ssl) {
    SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
    return ctx ? static_cast<const PreSharedKey*>(SSL_CTX_get_ex_data(ctx, keyIndex())) : nullptr;
}

// Runs inside the TLS handshake on the link's I/O strand.
unsigned int clientCallback(SSL* ssl, const char*, char* identity, unsigned int maxIdentityLength, unsigned char* psk,
                            unsigned int maxPSKLength) {
    const PreSharedKey* key = keyOf(ssl);
    if (!key || key->identity.size() + 1 > maxIdentityLength || key->key.size() > maxPSKLength) return 0;
    std::memcpy(identity, key->identity.c_str(), key->identity.size() + 1);
    std::memcpy(psk, key->key.data(), key->key.size());
    return static_cast<unsigned int>(key->key.size());
}

unsigned int serverCallback(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxPSKLength) {
    const PreSharedKey* key = keyOf(ssl);
    if (!key || !identity || std::string_view(identity) != key->identity || key->key.size() > maxPSKLength) return 0;
    std::memcpy(psk, key->key.data(), key->key.size());
    return static_cast<unsigned int>(key->key.size());
}

void logOpenSSLFailure(std::string_view what) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    diag::DiagLog::log("PeerTransport TLS 環境設定失敗（" + std::string(what) + "）：" + text);
}

bool isIPv6LiteralChar(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

// RFC 3986 reg-name / IPv4 characters (unreserved and sub-delims; no percent escapes in a host we build).
bool isRegNameChar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Whether "scheme://<host>:<port>/" is a valid URL for this host text (already bracketed if IPv6).
bool isValidURLHost(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.size() < 4 || host.back() != ']') return false;
        std::string_view inner = host.substr(1, host.size() - 2);
        return inner.find(':') != std::string_view::npos && std::all_of(inner.begin(), inner.end(), isIPv6LiteralChar);
    }
    return std::all_of(host.begin(), host.end(), isRegNameChar);
}

} // namespace

TransportParameters PeerTransport::webSocketParameters(const protocol::ClassroomAuth& auth) {
    TransportParameters parameters;
    if (auth.isTLSEnabled()) {
        if (auto pin = auth.classroomPIN()) {
            parameters.tls = PreSharedKey{protocol::ClassroomAuth::derivedKeyData(*pin),
                                          std::string(protocol::ClassroomAuth::kPSKIdentity)};
        }
    }
    return parameters;
}

PeerEndpoint PeerTransport::endpoint(const protocol::ClassroomAuth& auth, std::string_view host, std::uint16_t port) {
    if (port == 0) port = defaultPort;
    const std::string_view trimmed = text::trimWhitespaceAndNewlines(host);
    std::string urlHost(trimmed);
    if (trimmed.find(':') != std::string_view::npos && !trimmed.starts_with('[')) urlHost = "[" + urlHost + "]";

    PeerEndpoint result;
    result.address.port = port;
    // The host to dial never carries brackets, whichever form the caller typed.
    std::string_view dialHost = trimmed;
    if (dialHost.size() >= 2 && dialHost.front() == '[' && dialHost.back() == ']')
        dialHost = dialHost.substr(1, dialHost.size() - 2);
    result.address.host = std::string(dialHost);
    if (isValidURLHost(urlHost)) {
        result.url =
            std::string(auth.isTLSEnabled() ? "wss" : "ws") + "://" + urlHost + ":" + std::to_string(port) + "/";
    }
    return result;
}

std::shared_ptr<boost::asio::ssl::context> PeerTransport::makeTLSContext(const PreSharedKey& psk, TLSRole role) {
    namespace ssl = boost::asio::ssl;
    std::shared_ptr<ssl::context> context;
    try {
        context = std::make_shared<ssl::context>(role == TLSRole::client ? ssl::context::tls_client
                                                                         : ssl::context::tls_server);
    } catch (const std::exception& error) {
        diag::DiagLog::log(std::string("PeerTransport TLS 環境建立失敗：") + error.what());
        return nullptr;
    }
    SSL_CTX* ctx = context->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
        logOpenSSLFailure("protocol version");
        return nullptr;
    }
    // OpenSSL 3's default security level (1, and 2 where a distribution raises it) admits both
    // suites; level 3 and above (forward secrecy required) would drop the compatible one, so it is
    // left alone. TLS 1.3 suites are cleared too, so nothing but the PSK suites is ever configured.
    if (SSL_CTX_set_cipher_list(ctx, std::string(kCipherList).c_str()) != 1 || SSL_CTX_set_ciphersuites(ctx, "") != 1) {
        logOpenSSLFailure("cipher list");
        return nullptr;
    }
    if (SSL_CTX_set1_groups_list(ctx, std::string(kECDHEGroups).c_str()) != 1) {
        logOpenSSLFailure("ECDHE groups");
        return nullptr;
    }
    if (role == TLSRole::server) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    auto key = std::make_unique<PreSharedKey>(psk);
    if (keyIndex() < 0 || SSL_CTX_set_ex_data(ctx, keyIndex(), key.get()) != 1) {
        logOpenSSLFailure("key slot");
        return nullptr;
    }
    key.release(); // owned by the context from here on (freeKey)
    if (role == TLSRole::client) {
        SSL_CTX_set_psk_client_callback(ctx, clientCallback);
    } else {
        SSL_CTX_set_psk_server_callback(ctx, serverCallback);
    }
    return context;
}

} // namespace tevorin::net
