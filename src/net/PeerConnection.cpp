#include "net/PeerConnection.hpp"

#include "diag/DiagLog.hpp"
#include "net/InboundMessage.hpp"
#include "platform/AsioRuntime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string_view>

namespace tevorin::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

namespace {

std::chrono::steady_clock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// The read buffer is kept between messages, but not at the size of a rare huge one.
constexpr std::size_t kRetainedReadBufferBytes = 1024 * 1024;

// Our own close and the peer's orderly end: no error to report or log.
bool isOrderlyEnd(const error_code& error) {
    return error == websocket::error::closed || error == asio::error::eof ||
           error == asio::ssl::error::stream_truncated || error == asio::error::operation_aborted;
}

std::string endpointText(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

std::string hostPortText(const std::string& host, std::uint16_t port) {
    const bool bracket = host.find(':') != std::string::npos;
    return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

} // namespace

// The stream, its buffers and timers. Pending operations hold it strongly so their buffers stay
// valid; they hold the PeerConnection only weakly. Touched only on `strand`.
struct PeerConnection::Io {
    using PlainStream = websocket::stream<beast::tcp_stream>;
    using TLSStream = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

    explicit Io(asio::io_context& context)
        : strand(asio::make_strand(context)), resolver(strand), resolveTimer(strand), closeTimer(strand),
          safetyTimer(strand), writeTimer(strand) {}

    template <class F> void withStream(F&& f) {
        if (tls)
            f(*tls);
        else if (plain)
            f(*plain);
    }
    beast::tcp_stream& tcp() { return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain); }
    bool hasStream() const { return tls || plain; }

    void shutdown() {
        resolver.cancel();
        resolveTimer.cancel();
        safetyTimer.cancel();
        writeTimer.cancel();
        if (hasStream()) tcp().close();
    }

    platform::Strand strand; // "tevorin.peer.io"
    tcp::resolver resolver;
    asio::steady_timer resolveTimer;
    asio::steady_timer closeTimer;
    asio::steady_timer safetyTimer;
    asio::steady_timer writeTimer;
    std::shared_ptr<asio::ssl::context> tlsContext; // declared before the streams: outlives them
    std::optional<PlainStream> plain;
    std::optional<TLSStream> tls;
    beast::flat_buffer readBuffer;
};

std::shared_ptr<PeerConnection> PeerConnection::makeClient(Dependencies dependencies, std::string host,
                                                           std::uint16_t port) {
    auto parameters = PeerTransport::webSocketParameters(dependencies.auth);
    auto endpoint = PeerTransport::endpoint(dependencies.auth, host, port);
    auto connection =
        std::make_shared<PeerConnection>(PrivateTag{}, dependencies, Mode::client, std::move(parameters), endpoint);
    Io& io = *connection->io_;
    if (connection->parameters_.tls) {
        io.tlsContext = PeerTransport::makeTLSContext(*connection->parameters_.tls, PeerTransport::TLSRole::client);
        if (io.tlsContext) io.tls.emplace(io.strand, *io.tlsContext);
    } else {
        io.plain.emplace(io.strand);
    }
    connection->setRemoteAddress(hostPortText(endpoint.host, endpoint.port));
    return connection;
}

std::shared_ptr<PeerConnection> PeerConnection::makeServer(Dependencies dependencies, tcp::socket accepted,
                                                           TransportParameters parameters) {
    auto connection =
        std::make_shared<PeerConnection>(PrivateTag{}, dependencies, Mode::server, std::move(parameters), std::nullopt);
    Io& io = *connection->io_;
    error_code error;
    const auto remote = accepted.remote_endpoint(error);
    if (!error) connection->setRemoteAddress(endpointText(remote));
    // Move the descriptor onto a stream bound to our strand (moving the socket would keep the
    // acceptor's executor).
    beast::tcp_stream stream(io.strand);
    const auto protocol = accepted.local_endpoint(error).protocol();
    if (!error) {
        const auto handle = accepted.release(error);
        if (!error) stream.socket().assign(protocol, handle, error);
    }
    if (error) return connection; // no stream: start() reports the failed state
    if (connection->parameters_.tls) {
        io.tlsContext = PeerTransport::makeTLSContext(*connection->parameters_.tls, PeerTransport::TLSRole::server);
        if (io.tlsContext) io.tls.emplace(std::move(stream), *io.tlsContext);
    } else {
        io.plain.emplace(std::move(stream));
    }
    return connection;
}

PeerConnection::PeerConnection(PrivateTag, Dependencies dependencies, Mode mode, TransportParameters parameters,
                               std::optional<PeerEndpoint> endpoint)
    : mode_(mode), parameters_(std::move(parameters)), endpoint_(std::move(endpoint)), auth_(dependencies.auth),
      commandExecutor_(std::move(dependencies.commandExecutor)),
      sharedExecutor_(std::move(dependencies.sharedExecutor)),
      callbackExecutor_(std::make_shared<platform::StrandExecutor>(asio::make_strand(dependencies.io))),
      audioCallbackExecutor_(std::make_shared<platform::StrandExecutor>(asio::make_strand(dependencies.io))),
      io_(std::make_shared<Io>(dependencies.io)),
      queues_(dependencies.clock,
              PeerSendQueues::Hooks{[this] { return canSendMedia(); },
                                    [this](PeerSendQueues::Kind kind, PeerSendQueues::Message message) {
                                        enqueueWrite(kind == PeerSendQueues::Kind::video ? WriteKind::frame
                                                                                         : WriteKind::audio,
                                                     std::move(message));
                                    },
                                    [this] { return requestKeyframe(); }}) {
    if (!sharedExecutor_) sharedExecutor_ = callbackExecutor_;
}

PeerConnection::~PeerConnection() {
    // A released connection ends its link; pending handlers find no owner and stop.
    asio::post(io_->strand, [io = io_] { io->shutdown(); });
}

// ---- public API (any thread) ----

void PeerConnection::start() {
    asio::post(io_->strand, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->startOnStrand();
    });
}

void PeerConnection::send(const protocol::CommandMessage& message) {
    auto encoded = message.encoded();
    if (!encoded) return;
    auto bytes = std::make_shared<const util::Bytes>(encoded->begin(), encoded->end());
    asio::post(io_->strand, [weak = weak_from_this(), bytes = std::move(bytes)]() mutable {
        if (auto self = weak.lock()) self->sendCommandOnStrand(std::move(bytes));
    });
}

void PeerConnection::sendAndClose(const protocol::CommandMessage& message, double drainDelay) {
    std::optional<PeerSendQueues::Message> bytes;
    if (auto encoded = message.encoded()) bytes = std::make_shared<const util::Bytes>(encoded->begin(), encoded->end());
    const double delay = std::max(drainDelay, minimumDrainDelay);
    asio::post(io_->strand, [weak = weak_from_this(), bytes = std::move(bytes), delay]() mutable {
        if (auto self = weak.lock()) self->sendAndCloseOnStrand(std::move(bytes), delay);
    });
}

void PeerConnection::close() {
    {
        std::lock_guard lock(stateLock_);
        isReady_ = false;
        isClosedState_ = true;
    }
    asio::post(io_->strand, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->closeOnStrand();
    });
}

bool PeerConnection::isReady() const {
    std::lock_guard lock(stateLock_);
    return isReady_;
}

bool PeerConnection::isClosedState() const {
    std::lock_guard lock(stateLock_);
    return isClosedState_;
}

std::string PeerConnection::remoteAddress() const {
    std::lock_guard lock(stateLock_);
    return remoteAddress_;
}

void PeerConnection::setRemoteAddress(std::string address) {
    std::lock_guard lock(stateLock_);
    remoteAddress_ = std::move(address);
}

template <class Callback> void PeerConnection::store(Slot<Callback>& slot, Slot<Callback> callback) {
    std::lock_guard lock(stateLock_);
    slot = std::move(callback);
}

void PeerConnection::setOnStateChange(std::function<void(State)> callback) {
    store(onStateChange_, std::move(callback));
}
void PeerConnection::setOnCommand(std::function<void(const protocol::CommandMessage&)> callback) {
    store(onCommand_, std::move(callback));
}
void PeerConnection::setOnFrame(std::function<void(std::vector<std::uint8_t>)> callback) {
    store(onFrame_, std::move(callback));
}
void PeerConnection::setOnFZT2(std::function<void(std::vector<std::uint8_t>)> callback) {
    store(onFZT2_, std::move(callback));
}
void PeerConnection::setOnMultiDisplayFrame(std::function<void(MultiDisplayStreamPacket)> callback) {
    store(onMultiDisplayFrame_, std::move(callback));
}
void PeerConnection::setOnAudio(std::function<void(std::vector<std::uint8_t>, AudioFormatInfo)> callback) {
    store(onAudio_, std::move(callback));
}
void PeerConnection::setOnAirPlayAudio(std::function<void(AirPlayAudioPacket)> callback) {
    store(onAirPlayAudio_, std::move(callback));
}
void PeerConnection::setOnRavivAvav(std::function<void(std::vector<std::uint8_t>)> callback) {
    store(onRavivAvav_, std::move(callback));
}
void PeerConnection::setOnKeyframeNeeded(std::function<void()> callback) {
    store(onKeyframeNeeded_, std::move(callback));
}
void PeerConnection::setOnConnectionLost(std::function<void()> callback) {
    store(onConnectionLost_, std::move(callback));
}
void PeerConnection::setOnError(std::function<void(const std::string&)> callback) {
    store(onError_, std::move(callback));
}

// ---- media senders (any thread; admission on the strand) ----

void PeerConnection::postMedia(std::function<void(PeerConnection&)> work) {
    asio::post(io_->strand, [weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void PeerConnection::sendFrame(util::ByteView frame) {
    auto packed = packWireFrame(frame);
    sendPrepackedFrame(std::move(packed.wire), packed.isKeyframe, packed.isH264);
}

void PeerConnection::sendPrepackedFrame(PeerSendQueues::Message wire, bool isKeyframe, bool isH264) {
    postMedia([wire = std::move(wire), isKeyframe, isH264](PeerConnection& self) {
        self.queues_.admitFrame(wire, isKeyframe, isH264);
    });
}

void PeerConnection::sendPrepackedFrame(util::Bytes wire, bool isKeyframe, bool isH264) {
    sendPrepackedFrame(std::make_shared<const util::Bytes>(std::move(wire)), isKeyframe, isH264);
}

void PeerConnection::sendMultiDisplayFrame(const MultiDisplayStreamPacket& packet) {
    postMedia([wire = std::make_shared<const util::Bytes>(packet.pack())](PeerConnection& self) {
        self.queues_.admitMultiDisplayFrame(wire);
    });
}

void PeerConnection::sendPrepackedAudio(PeerSendQueues::Message packet) {
    postMedia([packet = std::move(packet)](PeerConnection& self) { self.queues_.admitAudio(packet); });
}

void PeerConnection::sendPrepackedAudio(util::Bytes packet) {
    sendPrepackedAudio(std::make_shared<const util::Bytes>(std::move(packet)));
}

void PeerConnection::sendAudio(util::ByteView pcm, const AudioFormatInfo& format) {
    sendPrepackedAudio(StreamPackets::packAudio(pcm, format));
}

void PeerConnection::sendAirPlayAudio(const AirPlayAudioPacket& packet) {
    sendPrepackedAudio(packet.pack());
}

void PeerConnection::sendRavivAvav(util::Bytes packet) {
    sendPrepackedAudio(std::move(packet));
}

// ---- connection setup (strand) ----

void PeerConnection::startOnStrand() {
    if (started_ || terminal_) return;
    started_ = true;
    if (isClosedState()) return; // close() is on its way
    if (!io_->hasStream()) {
        // The TLS context could not be built or the accepted socket could not be adopted (logged).
        applyState(State::failed);
        return;
    }
    applyState(State::preparing);
    if (mode_ == Mode::client) {
        resolve();
    } else {
        configureSocket();
        startTransportSecurity();
    }
}

void PeerConnection::resolve() {
    io_->resolveTimer.expires_after(toDuration(connectTimeoutSeconds));
    io_->resolveTimer.async_wait([io = io_](const error_code& error) {
        if (!error) io->resolver.cancel();
    });
    io_->resolver.async_resolve(
        endpoint_->host, std::to_string(endpoint_->port),
        [weak = weak_from_this(), io = io_](const error_code& error, tcp::resolver::results_type results) {
            io->resolveTimer.cancel();
            auto self = weak.lock();
            if (!self || self->terminal_) return;
            if (error) return self->failSetup("resolve", error);
            self->connect(std::move(results));
        });
}

void PeerConnection::connect(tcp::resolver::results_type results) {
    io_->tcp().expires_after(toDuration(connectTimeoutSeconds));
    io_->tcp().async_connect(
        results, [weak = weak_from_this(), io = io_](const error_code& error, const tcp::endpoint& endpoint) {
            auto self = weak.lock();
            if (!self || self->terminal_) return;
            if (error) return self->failSetup("connect", error);
            self->setRemoteAddress(endpointText(endpoint));
            self->configureSocket();
            self->startTransportSecurity();
        });
}

void PeerConnection::configureSocket() {
    auto& socket = io_->tcp().socket();
    error_code ignored;
    socket.set_option(tcp::no_delay(parameters_.noDelay), ignored);
    socket.set_option(asio::socket_base::keep_alive(parameters_.keepAlive), ignored);
    if (parameters_.keepAlive) {
        // Dead-peer detection after about idle + interval x count seconds of silence.
        const int handle = socket.native_handle();
        ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &parameters_.keepAliveIdleSeconds, sizeof(int));
        ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &parameters_.keepAliveIntervalSeconds, sizeof(int));
        ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, &parameters_.keepAliveCount, sizeof(int));
    }
}

void PeerConnection::startTransportSecurity() {
    if (!io_->tls) return startWebSocket();
    io_->tcp().expires_after(toDuration(handshakeTimeoutSeconds));
    const auto role = mode_ == Mode::client ? asio::ssl::stream_base::client : asio::ssl::stream_base::server;
    io_->tls->next_layer().async_handshake(role, [weak = weak_from_this(), io = io_](const error_code& error) {
        auto self = weak.lock();
        if (!self || self->terminal_) return;
        if (error) return self->failSetup("TLS handshake", error);
        self->startWebSocket();
    });
}

void PeerConnection::startWebSocket() {
    // From here on the WebSocket's own timeouts apply; the TCP stream's would cut idle reads.
    io_->tcp().expires_never();
    auto onOpen = [weak = weak_from_this(), io = io_](const error_code& error) {
        auto self = weak.lock();
        if (!self || self->terminal_) return;
        if (error) return self->failSetup("WebSocket handshake", error);
        self->applyState(State::ready);
        if (!self->terminal_) self->startRead();
    };
    io_->withStream([&](auto& ws) {
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = toDuration(handshakeTimeoutSeconds);
        // A ping after half the idle time, and the link ends when nothing at all arrived for the
        // whole of it. Beast times its teardown after a protocol error only through this timer,
        // so without it a peer that never closes would keep a failed link open forever.
        timeouts.idle_timeout = toDuration(idleTimeoutSeconds);
        timeouts.keep_alive_pings = true;
        ws.set_option(timeouts);
        ws.read_message_max(parameters_.maxMessageBytes);
        ws.auto_fragment(false);
        ws.binary(true);
        if (mode_ == Mode::client) {
            ws.async_handshake(hostPortText(endpoint_->host, endpoint_->port), "/", std::move(onOpen));
        } else {
            ws.async_accept(std::move(onOpen));
        }
    });
}

void PeerConnection::failSetup(const char* step, const error_code& error) {
    if (error != asio::error::operation_aborted) {
        diag::DiagLog::log("PeerConnection " + std::string(step) + " failed (" + remoteAddress() +
                           "): " + error.message());
    }
    applyState(State::failed);
}

// ---- state handling (strand) ----

void PeerConnection::applyState(State state) {
    if (terminal_ || state == state_) return;
    state_ = state;
    const bool isTerminal = state == State::failed || state == State::cancelled;
    if (isTerminal) terminal_ = true;

    Slot<void(State)> onStateChange;
    bool closedState = false;
    {
        std::lock_guard lock(stateLock_);
        isReady_ = state == State::ready && !isClosedState_;
        closedState = isClosedState_;
        onStateChange = onStateChange_;
    }
    if (state != State::ready || closedState) {
        queues_.reset();
    } else {
        // Commands queued before readiness go first, in order, ahead of any media.
        auto commands = std::move(pendingCommands_);
        pendingCommands_.clear();
        for (auto& command : commands)
            enqueueWrite(WriteKind::command, std::move(command));
        if (pendingCloseDrainDelay_) {
            const double delay = *pendingCloseDrainDelay_;
            pendingCloseDrainDelay_.reset();
            isClosed_ = true;
            closeAfter(delay);
        } else {
            queues_.drain();
        }
    }
    invokeOn(commandExecutor_, onStateChange, state);

    if (isTerminal) {
        {
            std::lock_guard lock(stateLock_);
            isReady_ = false;
            isClosedState_ = true;
        }
        isClosed_ = true;
        pendingCommands_.clear();
        pendingCloseDrainDelay_.reset();
        queues_.reset();
        shutdownTransport();
        notifyConnectionLostOnce();
    }
}

void PeerConnection::closeOnStrand() {
    isClosed_ = true;
    pendingCloseDrainDelay_.reset();
    pendingCommands_.clear();
    queues_.reset();
    applyState(State::cancelled);
}

void PeerConnection::shutdownTransport() {
    writeQueue_.clear();
    queuedCommandWrites_ = 0;
    io_->shutdown();
}

// ---- receiving (strand) ----

void PeerConnection::startRead() {
    io_->withStream([&](auto& ws) {
        ws.async_read(io_->readBuffer, [weak = weak_from_this(), io = io_](const error_code& error, std::size_t) {
            if (auto self = weak.lock()) self->onRead(error);
        });
    });
}

void PeerConnection::onRead(const error_code& error) {
    if (error) {
        if (terminal_) return; // our own shutdown
        if (isOrderlyEnd(error)) {
            // The peer's close frame or end of stream: no log line.
            applyState(State::cancelled);
        } else {
            diag::DiagLog::log("PeerConnection 接收中斷: " + error.message());
            applyState(State::failed);
        }
        return;
    }
    auto& buffer = io_->readBuffer;
    const auto data = buffer.cdata();
    util::Bytes message(static_cast<const std::uint8_t*>(data.data()),
                  static_cast<const std::uint8_t*>(data.data()) + data.size());
    buffer.consume(buffer.size());
    if (buffer.capacity() > kRetainedReadBufferBytes) buffer.shrink_to_fit();
    if (!message.empty()) handleMessage(std::move(message));
    startRead();
}

void PeerConnection::handleMessage(util::Bytes message) {
    auto kind = classifyInbound(message);
    if (std::holds_alternative<inbound::Dropped>(kind)) return;

    if (std::holds_alternative<inbound::Command>(kind)) {
        // Text and binary messages alike; the classroom gate logs its own refusals.
        auto command = protocol::CommandMessage::decode(
            std::string_view(reinterpret_cast<const char*>(message.data()), message.size()), auth_);
        if (!command) return;
        Slot<void(const protocol::CommandMessage&)> onCommand;
        {
            std::lock_guard lock(stateLock_);
            onCommand = onCommand_;
        }
        invokeOn(commandExecutor_, onCommand, std::move(*command));
        return;
    }

    Slot<void(std::vector<std::uint8_t>)> onFrame, onFZT2, onRavivAvav;
    Slot<void(MultiDisplayStreamPacket)> onMultiDisplayFrame;
    Slot<void(std::vector<std::uint8_t>, AudioFormatInfo)> onAudio;
    Slot<void(AirPlayAudioPacket)> onAirPlayAudio;
    {
        std::lock_guard lock(stateLock_);
        onFrame = onFrame_;
        onFZT2 = onFZT2_;
        onRavivAvav = onRavivAvav_;
        onMultiDisplayFrame = onMultiDisplayFrame_;
        onAudio = onAudio_;
        onAirPlayAudio = onAirPlayAudio_;
    }
    if (std::holds_alternative<inbound::RavivAvav>(kind)) {
        invokeOn(audioCallbackExecutor_, onRavivAvav, std::move(message));
    } else if (auto* airPlay = std::get_if<inbound::AirPlayAudio>(&kind)) {
        invokeOn(callbackExecutor_, onAirPlayAudio, std::move(airPlay->packet));
    } else if (auto* pcm = std::get_if<inbound::PcmAudio>(&kind)) {
        invokeOn(callbackExecutor_, onAudio, std::move(pcm->audio.pcm), pcm->audio.format);
    } else if (auto* display = std::get_if<inbound::MultiDisplayFrame>(&kind)) {
        invokeOn(callbackExecutor_, onMultiDisplayFrame, std::move(display->packet));
    } else if (std::holds_alternative<inbound::Tier2Frame>(kind)) {
        if (onFZT2) {
            invokeOn(callbackExecutor_, onFZT2, std::move(message));
        } else if (onFrame) {
            invokeOn(callbackExecutor_, onFrame,
                     util::Bytes(message.begin() + StreamPackets::tier2HeaderSize, message.end()));
        }
    } else if (std::holds_alternative<inbound::WrappedFrame>(kind)) {
        if (onFrame) {
            invokeOn(callbackExecutor_, onFrame,
                     util::Bytes(message.begin() + StreamPackets::frameHeaderSize, message.end()));
        }
    }
}

// ---- sending (strand) ----

void PeerConnection::sendCommandOnStrand(PeerSendQueues::Message encoded) {
    if (isClosed_ || isClosedState()) return;
    if (isReady()) {
        enqueueWrite(WriteKind::command, std::move(encoded));
    } else if (pendingCommands_.size() < maxPendingCommands) {
        pendingCommands_.push_back(std::move(encoded));
    }
}

void PeerConnection::sendAndCloseOnStrand(std::optional<PeerSendQueues::Message> encoded, double delay) {
    if (isClosed_ || isClosedState()) return;
    queues_.reset();
    if (!encoded) return close();
    if (isReady()) {
        isClosed_ = true;
        finalDrainDelay_ = delay;
        enqueueWrite(WriteKind::commandFinal, std::move(*encoded));
    } else if (pendingCommands_.size() < maxPendingCommands) {
        isClosed_ = true;
        pendingCommands_.push_back(std::move(*encoded));
        pendingCloseDrainDelay_ = delay;
        // Safety net for a link that never becomes ready.
        io_->safetyTimer.expires_after(toDuration(std::max(4 * delay, minimumSafetyNetDelay)));
        io_->safetyTimer.async_wait([weak = weak_from_this(), io = io_](const error_code& error) {
            if (error) return;
            auto self = weak.lock();
            if (self && !self->isClosedState()) self->close();
        });
    } else {
        close();
    }
}

void PeerConnection::enqueueWrite(WriteKind kind, PeerSendQueues::Message data) {
    if (terminal_ || !data) return;
    const bool isCommand = kind == WriteKind::command || kind == WriteKind::commandFinal;
    if (isCommand) {
        if (queuedCommandWrites_ >= maxQueuedCommandWrites) {
            dispatchError("PeerConnection command queue full");
            return;
        }
        ++queuedCommandWrites_;
    }
    writeQueue_.push_back(Outgoing{kind, std::move(data)});
    startNextWrite();
}

void PeerConnection::startNextWrite() {
    if (writeInFlight_ || writeQueue_.empty() || terminal_) return;
    Outgoing next = std::move(writeQueue_.front());
    writeQueue_.pop_front();
    if (next.kind == WriteKind::command || next.kind == WriteKind::commandFinal) --queuedCommandWrites_;
    writeInFlight_ = true;

    const std::uint64_t generation = ++writeGeneration_;
    io_->writeTimer.expires_after(toDuration(writeTimeoutSeconds));
    io_->writeTimer.async_wait([weak = weak_from_this(), io = io_, generation](const error_code& error) {
        if (error) return;
        if (auto self = weak.lock()) self->onWriteTimeout(generation);
    });
    io_->withStream([&](auto& ws) {
        ws.async_write(asio::buffer(*next.data),
                       [weak = weak_from_this(), io = io_, sent = next](const error_code& error, std::size_t) {
                           if (auto self = weak.lock()) self->onWriteComplete(sent, error);
                       });
    });
}

void PeerConnection::onWriteComplete(const Outgoing& sent, const error_code& error) {
    writeInFlight_ = false;
    ++writeGeneration_;
    io_->writeTimer.cancel();
    // Failures caused by our own shutdown are not the owner's business.
    const bool report = error && !terminal_ && !isClosedState() && error != asio::error::operation_aborted;
    switch (sent.kind) {
    case WriteKind::command:
        if (report) dispatchError(error.message());
        break;
    case WriteKind::commandFinal:
        // The close follows whether or not the last command went out.
        startWebSocketClose();
        break;
    case WriteKind::frame:
        queues_.videoCompleted(sent.data->size(), !error);
        if (report) dispatchError(error.message());
        break;
    case WriteKind::audio:
        queues_.audioCompleted(!error);
        if (report) dispatchError(error.message());
        break;
    }
    startNextWrite();
}

void PeerConnection::onWriteTimeout(std::uint64_t generation) {
    if (terminal_ || !writeInFlight_ || generation != writeGeneration_) return;
    diag::DiagLog::log("PeerConnection send timed out (" + remoteAddress() + ")");
    applyState(State::failed);
}

void PeerConnection::startWebSocketClose() {
    if (terminal_) return;
    io_->withStream([&](auto& ws) {
        ws.async_close(websocket::close_code::normal, [weak = weak_from_this(), io = io_](const error_code&) {
            auto self = weak.lock();
            if (self && !self->terminal_) self->closeAfter(self->finalDrainDelay_);
        });
    });
}

void PeerConnection::closeAfter(double seconds) {
    io_->closeTimer.expires_after(toDuration(seconds));
    io_->closeTimer.async_wait([weak = weak_from_this(), io = io_](const error_code& error) {
        if (error) return;
        if (auto self = weak.lock()) self->close();
    });
}

bool PeerConnection::canSendMedia() const {
    return !isClosed_ && isReady();
}

bool PeerConnection::requestKeyframe() {
    Slot<void()> onKeyframeNeeded;
    {
        std::lock_guard lock(stateLock_);
        onKeyframeNeeded = onKeyframeNeeded_;
    }
    if (!onKeyframeNeeded) return false;
    invokeOn(sharedExecutor_, onKeyframeNeeded);
    return true;
}

// ---- notifications (any thread) ----

void PeerConnection::notifyConnectionLostOnce() {
    Slot<void()> onConnectionLost;
    {
        std::lock_guard lock(stateLock_);
        if (didNotifyConnectionLost_) return;
        didNotifyConnectionLost_ = true;
        onConnectionLost = onConnectionLost_;
    }
    invokeOn(commandExecutor_, onConnectionLost);
}

void PeerConnection::dispatchError(const std::string& error) {
    Slot<void(const std::string&)> onError;
    {
        std::lock_guard lock(stateLock_);
        onError = onError_;
    }
    invokeOn(commandExecutor_, onError, error);
}

template <class Callback, class... Args>
void PeerConnection::invokeOn(const platform::ExecutorPtr& executor, const Slot<Callback>& callback, Args&&... args) {
    if (!callback || !executor) return;
    executor->post(
        [weak = weak_from_this(), callback, ... values = std::decay_t<Args>(std::forward<Args>(args))]() mutable {
            if (!weak.lock()) return; // the owner let go: nothing more is delivered
            callback(std::move(values)...);
        });
}

} // namespace tevorin::net
