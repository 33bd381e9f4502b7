/*
 * Drives one peer link through setup, readiness and shutdown, carrying commands and media both
 * ways. Public calls from any thread post onto strand_ with a weak pointer. phase_ is atomic so
 * close(), isReady() and isClosedState() can read or change it anywhere, while advance() keeps
 * terminal phases final and lets closeRequested move only to a terminal phase. start() runs the
 * link's setup steps in turn, each under setupTimer_. onOpen then flushes buffered commands,
 * starts reading and arms the idle watch. Writes go one at a time through writeQueue_, with media
 * supplied by queues_ through its hooks. end() is the single exit, emitting the final state and
 * onConnectionLost once; notifications reach their executors through emitOn.
 */
#include "net/PeerConnection.hpp"

#include "diag/DiagLog.hpp"
#include "net/InboundMessage.hpp"
#include "net/TcpPeerLink.hpp"
#include "platform/AsioTimerFactory.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <string_view>

namespace tevorin::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using Step = PeerLink::Step;

namespace {

// Our own close and the peer's orderly end: no error to report or log.
bool isOrderlyEnd(const error_code& error) {
    // operation_aborted is here because our own cancelling of a read or write completes it with
    // that code.
    return error == beast::websocket::error::closed || error == asio::error::eof ||
           error == asio::ssl::error::stream_truncated || error == asio::error::operation_aborted;
}

const char* stepName(Step step) {
    switch (step) {
    case Step::resolve:
        return "resolve";
    case Step::connect:
        return "connect";
    case Step::tlsHandshake:
        return "TLS handshake";
    case Step::webSocketHandshake:
        return "WebSocket handshake";
    }
    // Reached only for a Step value outside the cases above.
    return "setup";
}

double stepTimeout(Step step) {
    // Resolve and connect get the connect timeout; TLS and WebSocket handshakes get the handshake
    // timeout.
    const bool dialling = step == Step::resolve || step == Step::connect;
    return dialling ? PeerConnection::connectTimeoutSeconds : PeerConnection::handshakeTimeoutSeconds;
}

} // namespace

std::shared_ptr<PeerConnection> PeerConnection::makeClient(Dependencies dependencies, std::string host,
                                                           std::uint16_t port) {
    const auto parameters = PeerTransport::webSocketParameters(dependencies.auth);
    // The endpoint and WebSocket parameters both derive from the auth settings, so the client side
    // follows whether a PIN is in use.
    const auto endpoint = PeerTransport::endpoint(dependencies.auth, host, port);
    platform::Strand strand = asio::make_strand(dependencies.io);
    auto link = makeTcpClientLink(strand, parameters, endpoint);
    return std::make_shared<PeerConnection>(PrivateTag{}, dependencies, Mode::client, std::move(strand),
                                            std::move(link));
}

// The admission ticket is tied to this connection: its evict callback closes it, and setup and
// command results feed it successes and failures.
std::shared_ptr<PeerConnection> PeerConnection::makeServer(Dependencies dependencies,
                                                           boost::asio::ip::tcp::socket accepted,
                                                           TransportParameters parameters,
                                                           std::unique_ptr<LinkAdmission::Ticket> admission) {
    platform::Strand strand = asio::make_strand(dependencies.io);
    auto link = makeTcpServerLink(strand, std::move(accepted), parameters);
    return std::make_shared<PeerConnection>(PrivateTag{}, dependencies, Mode::server, std::move(strand),
                                            std::move(link), std::move(admission));
}

std::shared_ptr<PeerConnection> PeerConnection::make(Dependencies dependencies, Mode mode,
                                                     std::shared_ptr<PeerLink> link,
                                                     std::unique_ptr<LinkAdmission::Ticket> admission) {
    // The connection reuses the link's own strand, so link completions and connection handlers are
    // serialized together.
    platform::Strand strand = link->strand();
    return std::make_shared<PeerConnection>(PrivateTag{}, dependencies, mode, std::move(strand), std::move(link),
                                            std::move(admission));
}

PeerConnection::PeerConnection(PrivateTag, Dependencies dependencies, Mode mode, platform::Strand strand,
                               std::shared_ptr<PeerLink> link, std::unique_ptr<LinkAdmission::Ticket> admission)
    : mode_(mode), auth_(dependencies.auth), clock_(dependencies.clock), strand_(std::move(strand)),
      link_(std::move(link)), commandExecutor_(std::move(dependencies.commandExecutor)),
      sharedExecutor_(std::move(dependencies.sharedExecutor)),
      callbackExecutor_(std::make_shared<platform::StrandExecutor>(asio::make_strand(dependencies.io))),
      audioCallbackExecutor_(std::make_shared<platform::StrandExecutor>(asio::make_strand(dependencies.io))),
      queues_(dependencies.clock,
              PeerSendQueues::Hooks{[this] { return phase_.load() == Phase::ready; },
                                    [this](PeerSendQueues::Kind kind, PeerSendQueues::Message message) {
                                        enqueueWrite(kind == PeerSendQueues::Kind::video ? WriteKind::frame
                                                                                         : WriteKind::audio,
                                                     std::move(message));
                                    },
                                    [this] { return requestKeyframe(); }}) {
    admission_ = std::move(admission);
    // Without a shared executor, keyframe requests are posted to the callback executor.
    if (!sharedExecutor_) sharedExecutor_ = callbackExecutor_;
    if (link_) {
        remoteAddress_ = link_->peerAddress();
        link_->setMessageBudget(std::move(dependencies.messageBudget));
    }
    platform::AsioTimerFactory realTimers(dependencies.io);
    // The real asio timers are used only when no timer factory was injected; every timer fires on
    // strand_.
    platform::TimerFactory& timers = dependencies.timers ? *dependencies.timers : realTimers;
    const auto onStrand = std::make_shared<platform::StrandExecutor>(strand_);
    for (auto* timer : {&setupTimer_, &writeTimer_, &idleTimer_, &drainTimer_, &safetyNetTimer_, &largeMessageTimer_})
        *timer = timers.makeTimer(onStrand);
}

PeerConnection::~PeerConnection() {
    // A released connection ends its link; pending handlers find no owner and stop.
    if (link_) asio::post(strand_, [link = link_] { link->abort(); });
}

// ---- public API (any thread) ----

void PeerConnection::post(void (PeerConnection::*method)()) {
    // Weak, so a queued call never extends the connection's life; after release the method is
    // skipped.
    asio::post(strand_, [weak = weak_from_this(), method] {
        if (auto self = weak.lock()) ((*self).*method)();
    });
}

void PeerConnection::start() {
    post(&PeerConnection::startOnStrand);
}

void PeerConnection::send(const protocol::CommandMessage& message) {
    auto encoded = message.encoded();
    // A command that fails to encode is dropped without notice.
    if (!encoded) return;
    auto bytes = std::make_shared<const util::Bytes>(encoded->begin(), encoded->end());
    asio::post(strand_, [weak = weak_from_this(), bytes = std::move(bytes)]() mutable {
        if (auto self = weak.lock()) self->sendCommandOnStrand(std::move(bytes));
    });
}

void PeerConnection::sendAndClose(const protocol::CommandMessage& message, double drainDelay) {
    std::optional<PeerSendQueues::Message> bytes;
    // An encoding failure leaves bytes empty, which the strand handles as a plain close; the delay
    // is clamped below by minimumDrainDelay.
    if (auto encoded = message.encoded()) bytes = std::make_shared<const util::Bytes>(encoded->begin(), encoded->end());
    const double delay = std::max(drainDelay, minimumDrainDelay);
    asio::post(strand_, [weak = weak_from_this(), bytes = std::move(bytes), delay]() mutable {
        if (auto self = weak.lock()) self->sendAndCloseOnStrand(std::move(bytes), delay);
    });
}

void PeerConnection::close() {
    // Seen by isReady() and isClosedState() at once; the strand ends the link next.
    Phase phase = phase_.load();
    // Moves to closeRequested unless already there or terminal; a failed compare_exchange_weak
    // reloads phase and retries, also after spurious failures. closeOnStrand is posted either way
    // and does nothing once end has run.
    while (!isTerminal(phase) && phase != Phase::closeRequested &&
           !phase_.compare_exchange_weak(phase, Phase::closeRequested)) {
    }
    post(&PeerConnection::closeOnStrand);
}

bool PeerConnection::isReady() const {
    const Phase phase = phase_.load();
    return phase == Phase::ready || phase == Phase::finishing;
}

bool PeerConnection::isClosedState() const {
    const Phase phase = phase_.load();
    return phase == Phase::closeRequested || isTerminal(phase);
}

std::string PeerConnection::remoteAddress() const {
    std::lock_guard lock(addressLock_);
    return remoteAddress_;
}

void PeerConnection::setRemoteAddress(std::string address) {
    std::lock_guard lock(addressLock_);
    remoteAddress_ = std::move(address);
}

bool PeerConnection::advance(Phase next) {
    Phase phase = phase_.load();
    do {
        // Terminal phases never change; closeRequested may only become failed or cancelled. From
        // ready, finishing succeeds; from closeRequested, ready fails but cancelled succeeds; from
        // failed, everything fails.
        if (isTerminal(phase) || (phase == Phase::closeRequested && !isTerminal(next))) return false;
    } while (!phase_.compare_exchange_weak(phase, next));
    return true;
}

// ---- media senders (any thread; admission on the strand) ----

void PeerConnection::postMedia(std::function<void(PeerConnection&)> work) {
    asio::post(strand_, [weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void PeerConnection::sendFrame(util::ByteView frame) {
    auto packed = packWireFrame(frame);
    sendPrepackedFrame(std::move(packed.wire), packed.isKeyframe, packed.isH264);
}

void PeerConnection::sendPrepackedFrame(PeerSendQueues::Message wire, bool isKeyframe, bool isH264,
                                        std::function<void()> taken) {
    if (!taken) {
        postMedia([wire = std::move(wire), isKeyframe, isH264](PeerConnection& self) {
            self.queues_.admitFrame(wire, isKeyframe, isH264);
        });
        return;
    }
    asio::post(strand_,
               [weak = weak_from_this(), wire = std::move(wire), isKeyframe, isH264, taken = std::move(taken)] {
                   // taken runs on the strand after admission, and runs even when the connection
                   // has already been released.
                   if (auto self = weak.lock()) self->queues_.admitFrame(wire, isKeyframe, isH264);
                   taken();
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

// ---- setup (strand) ----

void PeerConnection::startOnStrand() {
    // Only the first start acts; a repeat, or a start after close, finds another phase.
    if (phase_.load() != Phase::created) return; // started before, or closed already
    // No link: the TLS context could not be built or the accepted socket not adopted.
    if (!link_) return end(State::failed);
    if (!advance(Phase::preparing)) return;
    // The receive hook only records the time and clears pingSent_; onIdle compares against it
    // later.
    receiveWatch_ = link_->onReceived.connect([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Only noted here: re-arming a timer for every message would cost a cancelled wait each.
        self->pingSent_ = false;
        self->lastReceivedSeconds_ = self->clock_.mediaSeconds();
    });
    partialWatch_ = link_->onPartialMessage.connect([weak = weak_from_this()](std::size_t bytes) {
        if (auto self = weak.lock()) self->watchLargeMessage(bytes);
    });
    if (admission_) {
        // Admission control may evict this connection, which closes it.
        admission_->setEvict([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->close();
        });
    }
    setupSteps_ = link_->setupSteps();
    emitOn(commandExecutor_, &PeerConnection::onStateChange, State::preparing);
    runSetupStep(0);
}

void PeerConnection::runSetupStep(std::size_t index) {
    // Past the last step the link is open; with four steps, index 4 calls onOpen.
    if (index == setupSteps_.size()) return onOpen();
    const Step step = setupSteps_[index];
    // Expiry reports a timeout as a failure of this step.
    setupTimer_->startOnce(stepTimeout(step), [weak = weak_from_this(), step] {
        if (auto self = weak.lock()) self->failSetup(step, beast::error::timeout);
    });
    link_->run(step, [weak = weak_from_this(), index, step](const error_code& error) {
        auto self = weak.lock();
        // A completion arriving after a timeout or close finds another phase and is ignored.
        if (!self || self->phase_.load() != Phase::preparing) return;
        self->setupTimer_->cancel();
        if (error) return self->failSetup(step, error);
        // Completing the handshake proves the peer holds the PIN.
        if (step == Step::tlsHandshake && self->admission_) {
            self->admission_->noteAuthSuccess();
            self->admission_->markProven();
        }
        // The peer address is refreshed after every successful step.
        self->setRemoteAddress(self->link_->peerAddress());
        self->runSetupStep(index + 1);
    });
}

void PeerConnection::failSetup(Step step, const error_code& error) {
    if (phase_.load() != Phase::preparing) return;
    // A handshake the peer failed (not one that timed out) is how PINs are guessed online.
    const bool authFailure =
        step == Step::tlsHandshake && error != beast::error::timeout && error != asio::error::operation_aborted;
    // Past its free failures the address is backing off, which logs once for all of them.
    const bool backingOff = authFailure && admission_ && admission_->noteAuthFailure();
    // Aborted steps come from our own shutdown and are never logged.
    if (error != asio::error::operation_aborted && !backingOff && (!admission_ || admission_->mayLogFailure())) {
        diag::DiagLog::log("PeerConnection " + std::string(stepName(step)) + " 失敗（" + remoteAddress() + "）：" +
                           error.message());
    }
    end(State::failed);
}

void PeerConnection::onOpen() {
    const bool closeAfterFlush = pendingCloseDrainDelay_.has_value();
    // A sendAndClose that came before readiness turns ready into finishing; advance fails if a
    // close was requested, and the connection is left to end.
    if (!advance(closeAfterFlush ? Phase::finishing : Phase::ready)) return; // close() came first
    // Commands queued before readiness go first, in order, ahead of any media.
    auto commands = std::exchange(pendingCommands_, {});
    for (auto& command : commands)
        enqueueWrite(WriteKind::command, std::move(command));
    if (closeAfterFlush) {
        // When closing after the flush, buffered media is not drained; the drain timer closes the
        // link after the requested delay.
        closeAfter(*std::exchange(pendingCloseDrainDelay_, std::nullopt));
    } else {
        queues_.drain();
    }
    emitOn(commandExecutor_, &PeerConnection::onStateChange, State::ready);
    lastReceivedSeconds_ = clock_.mediaSeconds();
    // The first idle check comes at half the idle timeout, measured from now.
    watchIdle(idleTimeoutSeconds / 2);
    startRead();
}

// The one way a link ends: state, then the loss notice, each exactly once.
void PeerConnection::end(State state) {
    // advance fails once terminal, so the cleanup and both notifications happen at most once.
    if (!advance(state == State::failed ? Phase::failed : Phase::cancelled)) return;
    pendingCommands_.clear();
    pendingCloseDrainDelay_.reset();
    queues_.reset();
    writeQueue_.clear();
    queuedCommandWrites_ = 0;
    for (auto* timer : {&setupTimer_, &writeTimer_, &idleTimer_, &drainTimer_, &safetyNetTimer_, &largeMessageTimer_})
        (*timer)->cancel();
    receiveWatch_.disconnect();
    partialWatch_.disconnect();
    // Aborting the link makes its pending reads and writes complete, and those handlers see a
    // terminal phase.
    if (link_) link_->abort();
    admission_.reset();
    emitOn(commandExecutor_, &PeerConnection::onStateChange, state);
    emitOn(commandExecutor_, &PeerConnection::onConnectionLost);
}

void PeerConnection::closeOnStrand() {
    end(State::cancelled);
}

// ---- receiving (strand) ----

void PeerConnection::startRead() {
    link_->read([weak = weak_from_this()](const error_code& error, util::Bytes message) {
        if (auto self = weak.lock()) self->onRead(error, std::move(message));
    });
}

void PeerConnection::onRead(const error_code& error, util::Bytes message) {
    // Completions arriving after end are ignored.
    if (isTerminal(phase_.load())) return; // our own shutdown
    if (error) {
        // The peer's close frame or end of stream: no log line.
        if (isOrderlyEnd(error)) return end(State::cancelled);
        return failReceive(error);
    }
    // A complete message ends the large-message watch.
    largeMessageTimer_->cancel();
    if (!message.empty()) handleMessage(std::move(message));
    if (isTerminal(phase_.load())) return;
    if (tooManyUndelivered()) {
        // Paused first, counted again next: either this sees a delivery made meanwhile, or that
        // delivery sees the pause and wakes the reader.
        readPaused_.store(true);
        // When paused here, deliverCommand posts resumeReading once the backlog drops below both
        // limits.
        if (tooManyUndelivered() || !readPaused_.exchange(false)) return;
    }
    startRead();
}

bool PeerConnection::tooManyUndelivered() const {
    // Either limit suffices: many small commands or few large ones.
    return undeliveredCommands_.load() >= maxUndeliveredCommands ||
           undeliveredCommandBytes_.load() >= maxUndeliveredCommandBytes;
}

void PeerConnection::resumeReading() {
    // exchange lets only one caller restart the read, and none after the connection has ended.
    if (!readPaused_.exchange(false) || isTerminal(phase_.load())) return;
    startRead();
}

void PeerConnection::watchLargeMessage(std::size_t partialBytes) {
    // The timer starts at most once per message, when its partial size first exceeds
    // untrustedMessageBytes; the next completed read cancels it.
    if (partialBytes <= PeerLink::untrustedMessageBytes || largeMessageTimer_->isActive()) return;
    largeMessageTimer_->startOnce(largeMessageTimeoutSeconds, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || isTerminal(self->phase_.load())) return;
        if (!self->admission_ || self->admission_->mayLogFailure()) {
            diag::DiagLog::log("PeerConnection 訊息逾時未完成（" + self->remoteAddress() + "）");
        }
        self->end(State::failed);
    });
}

void PeerConnection::failReceive(const error_code& error) {
    if (!admission_ || admission_->mayLogFailure()) diag::DiagLog::log("PeerConnection 接收中斷: " + error.message());
    end(State::failed);
}

void PeerConnection::handleMessage(util::Bytes message) {
    auto kind = classifyInbound(message);
    if (std::holds_alternative<inbound::Dropped>(kind)) return;

    if (std::holds_alternative<inbound::Command>(kind)) {
        // Text and binary messages alike.
        return handleCommand(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    }
    if (std::holds_alternative<inbound::RavivAvav>(kind)) {
        emitOn(audioCallbackExecutor_, &PeerConnection::onRavivAvav, std::move(message));
    } else if (auto* airPlay = std::get_if<inbound::AirPlayAudio>(&kind)) {
        emitOn(callbackExecutor_, &PeerConnection::onAirPlayAudio, std::move(airPlay->packet));
    } else if (auto* pcm = std::get_if<inbound::PcmAudio>(&kind)) {
        emitOn(callbackExecutor_, &PeerConnection::onAudio, std::move(pcm->audio.pcm), pcm->audio.format);
    } else if (auto* display = std::get_if<inbound::MultiDisplayFrame>(&kind)) {
        emitOn(callbackExecutor_, &PeerConnection::onMultiDisplayFrame, std::move(display->packet));
    } else if (std::holds_alternative<inbound::Tier2Frame>(kind)) {
        // onFZT2 listeners take precedence and receive the whole message; otherwise onFrame gets
        // it without its Fzt2View header. With neither, nothing is delivered.
        if (onFZT2.listenerCount() > 0) {
            emitOn(callbackExecutor_, &PeerConnection::onFZT2, std::move(message));
        } else if (onFrame.listenerCount() > 0) {
            emitOn(callbackExecutor_, &PeerConnection::onFrame,
                   util::Bytes(message.begin() + Fzt2View::headerSize, message.end()));
        }
    } else if (std::holds_alternative<inbound::WrappedFrame>(kind)) {
        if (onFrame.listenerCount() > 0) {
            // Wrapped frames reach onFrame without their StreamPackets frame header.
            emitOn(callbackExecutor_, &PeerConnection::onFrame,
                   util::Bytes(message.begin() + StreamPackets::frameHeaderSize, message.end()));
        }
    }
}

void PeerConnection::handleCommand(std::string_view text) {
    auto command = protocol::CommandMessage::parse(text);
    if (!command) return;
    // The gate logs its own refusals.
    if (!auth_.admit(*command)) {
        // Without a PIN nothing is being guessed; with one, a refused tag may be a guess.
        if (auth_.isEnabled() && admission_ && admission_->noteAuthFailure()) end(State::failed);
        return;
    }
    // The first admitted command lifts the link's message-size limit and marks the address proven,
    // once per connection.
    if (!trusted_) {
        trusted_ = true;
        link_->liftMessageLimit();
        if (admission_) {
            if (auth_.isEnabled()) admission_->noteAuthSuccess();
            admission_->markProven();
        }
    }
    deliverCommand(std::move(*command), text.size());
}

void PeerConnection::deliverCommand(protocol::CommandMessage command, std::size_t bytes) {
    // A ping is answered directly only when no command awaits delivery; otherwise it goes to
    // onCommand in order like any other command.
    if (makePong_ && command.type() == protocol::CommandType::ping && undeliveredCommands_.load() == 0) {
        if (auto encoded = makePong_(command.payload()).encoded())
            sendCommandOnStrand(std::make_shared<const util::Bytes>(encoded->begin(), encoded->end()));
        return;
    }
    // Commands with no executor or no listener are dropped without touching the counters.
    if (!commandExecutor_ || onCommand.listenerCount() == 0) return;
    // Counted before posting and released after emitting, so the reader pauses on commands the
    // owner has not processed yet.
    undeliveredCommands_.fetch_add(1);
    undeliveredCommandBytes_.fetch_add(bytes);
    commandExecutor_->post([weak = weak_from_this(), command = std::move(command), bytes] {
        auto self = weak.lock();
        if (!self) return;
        self->onCommand.emit(command);
        self->undeliveredCommandBytes_.fetch_sub(bytes);
        self->undeliveredCommands_.fetch_sub(1);
        if (self->readPaused_.load() && !self->tooManyUndelivered()) self->post(&PeerConnection::resumeReading);
    });
}

// A ping after half the idle time without a byte from the peer, and the end when the other half
// passes without one too. A peer that failed the WebSocket protocol and never closes its side
// keeps a link in Beast's closing handshake; this ends it as well.
void PeerConnection::watchIdle(double seconds) {
    const Phase phase = phase_.load();
    if (phase != Phase::ready && phase != Phase::finishing) return;
    idleTimer_->startOnce(seconds, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->onIdle();
    });
}

void PeerConnection::onIdle() {
    const Phase phase = phase_.load();
    if (phase != Phase::ready && phase != Phase::finishing) return; // ending anyway
    const double half = idleTimeoutSeconds / 2;
    const double quiet = clock_.mediaSeconds() - lastReceivedSeconds_;
    // Something arrived during the first half: wait out the rest. With a 20 s timeout, a byte 4 s
    // ago re-arms for 6 s.
    if (!pingSent_ && quiet < half) return watchIdle(half - quiet); // something arrived meanwhile
    // A second expiry with pingSent_ still set means a whole half passed silent after the ping.
    if (pingSent_) return failReceive(beast::error::timeout);
    pingSent_ = true;
    // Pings go out only when ready, not while finishing, and one at a time.
    if (phase == Phase::ready && !pingInFlight_) {
        pingInFlight_ = true;
        link_->ping([weak = weak_from_this()](const error_code&) {
            if (auto self = weak.lock()) self->pingInFlight_ = false;
        });
    }
    watchIdle(half);
}

// ---- sending (strand) ----

// Not closing, closed or past a sendAndClose.
bool PeerConnection::acceptsSends() const {
    const Phase phase = phase_.load();
    const bool open = phase == Phase::created || phase == Phase::preparing || phase == Phase::ready;
    // After a sendAndClose is buffered, further sends are refused even while still preparing.
    return open && !pendingCloseDrainDelay_;
}

void PeerConnection::sendCommandOnStrand(PeerSendQueues::Message encoded) {
    if (!acceptsSends()) return;
    if (phase_.load() == Phase::ready) {
        enqueueWrite(WriteKind::command, std::move(encoded));
    } else if (pendingCommands_.size() < maxPendingCommands) {
        pendingCommands_.push_back(std::move(encoded));
    }
}

void PeerConnection::sendAndCloseOnStrand(std::optional<PeerSendQueues::Message> encoded, double delay) {
    if (!acceptsSends()) return;
    // Queued media is discarded so the final command is not held behind it.
    queues_.reset();
    if (!encoded) return close();
    if (phase_.load() == Phase::ready) {
        if (!advance(Phase::finishing)) return;
        finalDrainDelay_ = delay;
        // Completion of this write starts the WebSocket close.
        enqueueWrite(WriteKind::commandFinal, std::move(*encoded));
    } else if (pendingCommands_.size() < maxPendingCommands) {
        pendingCommands_.push_back(std::move(*encoded));
        pendingCloseDrainDelay_ = delay;
        // Safety net for a link that never becomes ready.
        safetyNetTimer_->startOnce(std::max(4 * delay, minimumSafetyNetDelay), [weak = weak_from_this()] {
            auto self = weak.lock();
            if (self && !self->isClosedState()) self->close();
        });
    } else {
        // No room to buffer the final command: close without sending it.
        close();
    }
}

void PeerConnection::enqueueWrite(WriteKind kind, PeerSendQueues::Message data) {
    if (isTerminal(phase_.load()) || !data) return;
    const bool isCommand = kind == WriteKind::command || kind == WriteKind::commandFinal;
    if (isCommand) {
        // Only commands count toward this cap; media is bounded by queues_.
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
    // At most one write is in flight; each completion starts the next.
    if (writeInFlight_ || writeQueue_.empty() || isTerminal(phase_.load())) return;
    Outgoing next = std::move(writeQueue_.front());
    writeQueue_.pop_front();
    // queuedCommandWrites_ counts commands still waiting in writeQueue_, not the one being
    // written.
    if (next.kind == WriteKind::command || next.kind == WriteKind::commandFinal) --queuedCommandWrites_;
    writeInFlight_ = true;
    writeTimer_->startOnce(writeTimeoutSeconds, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->onWriteTimeout();
    });
    // The lambda keeps a copy of the Outgoing, holding its bytes until the write completes.
    link_->write(next.data, [weak = weak_from_this(), sent = next](const error_code& error) {
        if (auto self = weak.lock()) self->onWriteComplete(sent, error);
    });
}

void PeerConnection::onWriteComplete(const Outgoing& sent, const error_code& error) {
    writeInFlight_ = false;
    writeTimer_->cancel();
    // Failures caused by our own shutdown are not the owner's business.
    const bool report = error && !isClosedState() && error != asio::error::operation_aborted;
    switch (sent.kind) {
    case WriteKind::command:
        if (report) dispatchError(error.message());
        break;
    case WriteKind::commandFinal:
        // The close follows whether or not the last command went out.
        startWebSocketClose();
        break;
    case WriteKind::frame:
        // The queues get the size and outcome of every video write, failed ones included.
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

void PeerConnection::onWriteTimeout() {
    if (isTerminal(phase_.load()) || !writeInFlight_) return;
    diag::DiagLog::log("PeerConnection 傳送逾時（" + remoteAddress() + "）");
    end(State::failed);
}

void PeerConnection::startWebSocketClose() {
    if (isTerminal(phase_.load())) return;
    // A close frame that cannot even be written in the handshake time ends the link all the same.
    closeAfter(handshakeTimeoutSeconds);
    // The drain starts once the frame is out; the peer's answer is not waited for.
    link_->close([weak = weak_from_this()](const error_code&) {
        auto self = weak.lock();
        if (self && !isTerminal(self->phase_.load())) self->closeAfter(self->finalDrainDelay_);
    });
}

void PeerConnection::closeAfter(double seconds) {
    drainTimer_->startOnce(seconds, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->close();
    });
}

bool PeerConnection::requestKeyframe() {
    // Returns whether a keyframe request was posted; without listeners none is.
    if (onKeyframeNeeded.listenerCount() == 0) return false;
    emitOn(sharedExecutor_, &PeerConnection::onKeyframeNeeded);
    return true;
}

// ---- notifications (any thread) ----

void PeerConnection::dispatchError(std::string error) {
    emitOn(commandExecutor_, &PeerConnection::onError, std::move(error));
}

template <class... Params, class... Values>
void PeerConnection::emitOn(const platform::ExecutorPtr& executor, util::Signal<Params...> PeerConnection::*signal,
                            Values&&... values) {
    // Nothing is posted without an executor or without listeners at the time of emitting; the
    // values are moved into the posted handler.
    if (!executor || (this->*signal).listenerCount() == 0) return;
    executor->post([weak = weak_from_this(), signal, ... values = std::forward<Values>(values)]() mutable {
        // The owner let go: nothing more is delivered.
        if (auto self = weak.lock()) ((*self).*signal).emit(std::move(values)...);
    });
}

} // namespace tevorin::net
