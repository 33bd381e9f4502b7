#pragma once
// A PeerLink over any Beast byte stream: the WebSocket handshake, whole-message reads (limited, and
// budgeted while unfinished), binary writes, ping and close. The TCP and TLS links derive from it
// (TcpPeerLink.cpp); tests use it over boost::beast::test::stream. Beast's own timeouts stay off:
// the connection times everything.
// Thread-safety: as PeerLink; completions are bound to the strand whatever the stream's executor.
#include "net/ObservedStream.hpp"
#include "net/PeerLink.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

namespace tevorin::net {

template <class NextLayer> class WebSocketLink : public PeerLink, private StreamObserver {
public:
    using Stream = boost::beast::websocket::stream<ObservedStream<NextLayer>>;

    // `host` is the Host header of a client's handshake and the peer's name until a subclass knows
    // better; `nextLayer` holds the arguments that build the next layer.
    template <class... NextLayerArgs>
    WebSocketLink(platform::Strand strand, boost::beast::role_type role, std::string host, std::size_t maxMessageBytes,
                  std::tuple<NextLayerArgs...> nextLayer)
        : PeerLink(std::move(strand)), role_(role), host_(std::move(host)), maxMessageBytes_(maxMessageBytes),
          ws_(std::make_from_tuple<Stream>(std::move(nextLayer))) {
        namespace websocket = boost::beast::websocket;
        ws_.next_layer().observe(this);
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = websocket::stream_base::none();
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.read_message_max(std::min(maxMessageBytes, untrustedMessageBytes));
        ws_.auto_fragment(false);
        ws_.binary(true);
    }

    ~WebSocketLink() override { releaseBudget(); }

    std::vector<Step> setupSteps() const override { return {Step::webSocketHandshake}; }

    void run(Step step, Completion done) override {
        if (step != Step::webSocketHandshake) {
            return boost::asio::post(strand(),
                                     [done = std::move(done)] { done(boost::asio::error::operation_not_supported); });
        }
        auto onDone = bindToStrand([done = std::move(done)](const boost::system::error_code& error) { done(error); });
        if (role_ == boost::beast::role_type::client) {
            ws_.async_handshake(host_, "/", std::move(onDone));
        } else {
            ws_.async_accept(std::move(onDone));
        }
    }

    std::string peerAddress() const override { return host_; }

    void read(MessageCompletion done) override {
        readDone_ = std::move(done);
        readSome();
    }

    void liftMessageLimit() override { ws_.read_message_max(maxMessageBytes_); }
    void setMessageBudget(std::shared_ptr<MessageBudget> budget) override {
        releaseBudget();
        budget_ = std::move(budget);
    }

    void write(PeerSendQueues::Message data, Completion done) override {
        const auto buffer = boost::asio::buffer(*data);
        ws_.async_write(buffer,
                        bindToStrand([data = std::move(data), done = std::move(done)](
                                         const boost::system::error_code& error, std::size_t) { done(error); }));
    }

    void ping(Completion done) override {
        ws_.async_ping({},
                       bindToStrand([done = std::move(done)](const boost::system::error_code& error) { done(error); }));
    }

    void close(Completion written) override {
        // Beast writes the close frame as the next write it starts, ahead of any pong it owes.
        closeWritten_ = std::move(written);
        awaitingCloseWrite_ = true;
        ws_.async_close(boost::beast::websocket::close_code::normal,
                        bindToStrand([this](const boost::system::error_code& error) {
                            // Done, or ended before the frame could go out.
                            finishCloseWrite(error);
                        }));
    }

    void abort() override { boost::beast::get_lowest_layer(ws_).close(); }

protected:
    // Keeps the link alive until the handler has run, and runs it on the strand.
    template <class Handler> auto bindToStrand(Handler handler) {
        return boost::asio::bind_executor(strand(), KeepingAlive<Handler>{shared_from_this(), std::move(handler)});
    }

    boost::beast::role_type role() const { return role_; }
    Stream& stream() { return ws_; }

private:
    template <class Handler> struct KeepingAlive {
        std::shared_ptr<PeerLink> self;
        Handler handler;
        // Only the signatures the handler takes, so Asio can tell overloads apart.
        template <class... Args> auto operator()(Args&&... args) -> decltype(handler(args...)) {
            return handler(args...);
        }
    };

    // The read buffer is kept between messages, but not at the size of a rare huge one.
    static constexpr std::size_t retainedReadBufferBytes = 1024 * 1024;
    // A large message is read in pieces of at most this, each counted against the budget.
    static constexpr std::size_t readChunkBytes = 1024 * 1024;

    // Reads piece by piece, so what an unfinished message holds is known and bounded.
    void readSome() {
        const std::size_t chunk = std::clamp<std::size_t>(ws_.read_size_hint(readBuffer_), 1, readChunkBytes);
        ws_.async_read_some(readBuffer_, chunk, bindToStrand([this](boost::system::error_code error, std::size_t) {
                                if (!error && !ws_.is_message_done()) {
                                    // The buffer's allocation is what the message costs.
                                    if (holdInBudget(readBuffer_.capacity())) {
                                        onPartialMessage.emit(readBuffer_.size());
                                        return readSome();
                                    }
                                    error = boost::asio::error::no_buffer_space;
                                }
                                finishRead(error);
                            }));
    }

    void finishRead(const boost::system::error_code& error) {
        util::Bytes message;
        if (!error) {
            const auto data = readBuffer_.cdata();
            const auto* begin = static_cast<const std::uint8_t*>(data.data());
            message.assign(begin, begin + data.size());
        }
        readBuffer_.consume(readBuffer_.size());
        if (readBuffer_.capacity() > retainedReadBufferBytes) readBuffer_.shrink_to_fit();
        releaseBudget();
        if (auto done = std::exchange(readDone_, nullptr)) done(error, std::move(message));
    }

    // True when the budget holds `bytes` for this link's unfinished message.
    bool holdInBudget(std::size_t bytes) {
        if (!budget_ || bytes <= heldBytes_) return true;
        if (!budget_->tryTake(bytes - heldBytes_)) return false;
        heldBytes_ = bytes;
        return true;
    }

    void releaseBudget() {
        if (budget_ && heldBytes_ > 0) budget_->give(heldBytes_);
        heldBytes_ = 0;
    }

    void onBytesReceived() override { onReceived.emit(); }
    bool isWriteObserved() override { return std::exchange(awaitingCloseWrite_, false); }
    void onWriteDone(const boost::system::error_code& error) override { finishCloseWrite(error); }

    void finishCloseWrite(const boost::system::error_code& error) {
        awaitingCloseWrite_ = false;
        if (auto written = std::exchange(closeWritten_, nullptr)) written(error);
    }

    const boost::beast::role_type role_;
    const std::string host_;
    const std::size_t maxMessageBytes_;
    Stream ws_;
    boost::beast::flat_buffer readBuffer_;
    MessageCompletion readDone_;
    std::shared_ptr<MessageBudget> budget_;
    std::size_t heldBytes_ = 0; // taken from budget_ for the unfinished message
    Completion closeWritten_;
    bool awaitingCloseWrite_ = false;
};

} // namespace tevorin::net
