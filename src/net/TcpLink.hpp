/*
 * Runs one WebSocket peer link over a plain or TLS TCP stream, templated on the stream type. A
 * client link keeps its endpoint and runs resolve, connect, the TLS handshake when isTLS, and then
 * the WebSocket handshake as ordered steps. A server link starts from an accepted stream and skips
 * resolve and connect. Each async result is bound to the strand and handed to the step's
 * completion. Steps not handled here go to WebSocketLink::run.
 */
#pragma once
// The TCP link template behind makeTcpClientLink/makeTcpServerLink. Included only by the two files
// that instantiate it (TcpPlainLink.cpp, TcpTLSLink.cpp), so the heavy Beast code of the plain and
// the TLS stream compiles in parallel, each once.
#include "net/TcpPeerLink.hpp"
#include "net/WebSocketLink.hpp"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>
#include <type_traits>

namespace tevorin::net::tcp_link {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using tcp = boost::asio::ip::tcp;
using TLSStream = asio::ssl::stream<beast::tcp_stream>;

// A base of its own so the TLS context is built before the stream that uses it and outlives it.
struct TLSContextHolder {
    // The TLS stream is built from *tlsContext, so it must be non-null when isTLS. The plain
    // stream ignores it.
    std::shared_ptr<asio::ssl::context> tlsContext;
};

// Next is beast::tcp_stream, or TLSStream over one.
template <class Next> class TcpLink final : private TLSContextHolder, public WebSocketLink<Next> {
    // Picks the TLS handshake step and the two-argument stream construction at compile time.
    static constexpr bool isTLS = std::is_same_v<Next, TLSStream>;
    using Base = WebSocketLink<Next>;
    using Step = PeerLink::Step;
    using Completion = PeerLink::Completion;

public:
    // Client: resolves and connects `endpoint` first.
    TcpLink(platform::Strand strand, const TransportParameters& parameters, const PeerEndpoint& endpoint,
            std::shared_ptr<asio::ssl::context> context)
        : TLSContextHolder{std::move(context)},
          Base(strand, beast::role_type::client, util::toText(endpoint.address), parameters.maxMessageBytes,
               nextLayer(beast::tcp_stream(strand), tlsContext.get())),
          parameters_(parameters), endpoint_(endpoint), resolver_(strand) {}

    // Server: an accepted stream, already on the strand.
    TcpLink(platform::Strand strand, const TransportParameters& parameters, beast::tcp_stream accepted,
            std::string address, std::shared_ptr<asio::ssl::context> context)
        : TLSContextHolder{std::move(context)},
          Base(strand, beast::role_type::server, std::move(address), parameters.maxMessageBytes,
               nextLayer(std::move(accepted), tlsContext.get())),
          parameters_(parameters), resolver_(strand) {
        configureSocket();
    }

    // A client gets resolve, connect, tlsHandshake when TLS, then webSocketHandshake; a server has
    // no endpoint and starts at the handshakes.
    std::vector<Step> setupSteps() const override {
        std::vector<Step> steps;
        if (endpoint_) steps = {Step::resolve, Step::connect};
        if (isTLS) steps.push_back(Step::tlsHandshake);
        steps.push_back(Step::webSocketHandshake);
        return steps;
    }

    void run(Step step, Completion done) override {
        switch (step) {
        case Step::resolve:
            resolver_.async_resolve(
                endpoint_->address.host, std::to_string(endpoint_->address.port),
                this->bindToStrand(
                    [this, done = std::move(done)](const error_code& error, tcp::resolver::results_type results) {
                        // Results are stored even on error; the connect step reads them from
                        // resolved_.
                        resolved_ = std::move(results);
                        done(error);
                    }));
            return;
        case Step::connect:
            beast::get_lowest_layer(this->stream())
                .async_connect(resolved_, this->bindToStrand([this, done = std::move(done)](const error_code& error,
                                                                                            const tcp::endpoint& peer) {
                    if (!error) {
                        // Records which of the resolved addresses was actually reached;
                        // peerAddress prefers it over the constructor's text.
                        address_ = endpointText(peer);
                        // A client socket exists only after connect, so its options are set here
                        // instead of in the constructor as for a server.
                        configureSocket();
                    }
                    done(error);
                }));
            return;
        case Step::tlsHandshake:
            if constexpr (isTLS) {
                const auto role = this->role() == beast::role_type::client ? asio::ssl::stream_base::client
                                                                           : asio::ssl::stream_base::server;
                this->stream().next_layer().next_layer().async_handshake(
                    role, this->bindToStrand([done = std::move(done)](const error_code& error) { done(error); }));
                return;
            }
            // Falls through to Base::run, which performs the WebSocket handshake and anything not
            // handled above.
            break;
        case Step::webSocketHandshake:
            break;
        }
        Base::run(step, std::move(done));
    }

    std::string peerAddress() const override { return address_ ? *address_ : Base::peerAddress(); }

    void abort() override {
        // The resolver belongs to this class, so a pending resolve is cancelled here before the
        // base abort.
        resolver_.cancel();
        Base::abort();
    }

private:
    static auto nextLayer(beast::tcp_stream&& stream, asio::ssl::context* context) {
        if constexpr (isTLS) {
            // Returns references used while Base is constructed: the TLS stream is built from the
            // TCP stream and the context, the plain one from the stream alone.
            return std::forward_as_tuple(std::move(stream), *context);
        } else {
            return std::forward_as_tuple(std::move(stream));
        }
    }

    void configureSocket() {
        auto& socket = beast::get_lowest_layer(this->stream()).socket();
        // A failure to set an option is ignored and does not stop the link.
        error_code ignored;
        socket.set_option(tcp::no_delay(parameters_.noDelay), ignored);
        socket.set_option(asio::socket_base::keep_alive(parameters_.keepAlive), ignored);
        // With the defaults 5, 2 and 3, a silent peer is given up after about 11 seconds.
        if (parameters_.keepAlive) {
            // Dead-peer detection after about idle + interval x count seconds of silence.
            const int handle = socket.native_handle();
            ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &parameters_.keepAliveIdleSeconds, sizeof(int));
            ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &parameters_.keepAliveIntervalSeconds, sizeof(int));
            ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, &parameters_.keepAliveCount, sizeof(int));
        }
    }

    const TransportParameters parameters_;
    // Set only for client links; its presence adds the resolve and connect steps.
    const std::optional<PeerEndpoint> endpoint_;
    tcp::resolver resolver_;
    tcp::resolver::results_type resolved_;
    // Unset for server links, whose address comes from the constructor argument through the base.
    std::optional<std::string> address_; // once connected
};

} // namespace tevorin::net::tcp_link
