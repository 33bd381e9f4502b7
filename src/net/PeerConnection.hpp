#pragma once
// One WebSocket link to another node (teacher, relay or student), optionally inside TLS 1.2 with a
// pre-shared key: start, readiness, orderly close, a one-time loss notification, sorting of every
// inbound message into typed events, commands with a small pre-ready queue, and media sending
// with flow control (PeerSendQueues). The transport is a PeerLink (TCP/TLS in production, Beast's
// in-memory stream in tests); every timeout runs on the injected timers.
// Thread-safety: every public method is safe from any thread; work hops onto the link's own I/O
// strand ("tevorin.peer.io"). Each event group below names the queue its listeners run on.
#include "net/AirPlayAudioPacket.hpp"
#include "net/AudioFormatInfo.hpp"
#include "net/CommandChannel.hpp"
#include "net/LinkAdmission.hpp"
#include "net/MessageBudget.hpp"
#include "net/MultiDisplayStreamPacket.hpp"
#include "net/PeerLink.hpp"
#include "net/PeerSendQueues.hpp"
#include "net/PeerTransport.hpp"
#include "net/StreamPackets.hpp"
#include "platform/Clock.hpp"
#include "platform/Executor.hpp"
#include "platform/Timer.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "protocol/CommandMessage.hpp"
#include "util/ByteOrder.hpp"
#include "util/Signal.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevorin::net {

class PeerConnection : public CommandChannel, public std::enable_shared_from_this<PeerConnection> {
    struct PrivateTag {};

public:
    enum class Mode { client, server };
    // setup: created; preparing: resolving, connecting and handshaking; ready: WebSocket open;
    // failed: setup or transport error; cancelled: closed locally or by the peer. The last two
    // are terminal and reported once.
    enum class State { setup, preparing, ready, failed, cancelled };

    struct Dependencies {
        boost::asio::io_context& io;
        platform::ExecutorPtr commandExecutor; // commands, state, loss, errors (the main thread)
        const protocol::ClassroomAuth& auth;   // must outlive the connection
        const platform::Clock& clock;          // keyframe-request throttle; must outlive it too
        platform::ExecutorPtr sharedExecutor;  // onKeyframeNeeded
        // Setup, write and idle timeouts and the close delays; must outlive the connection.
        // None: real timers on `io`.
        platform::TimerFactory* timers = nullptr;
        // Shared by the links of one node: what their unfinished messages may hold together.
        std::shared_ptr<MessageBudget> messageBudget = nullptr;
    };

    static constexpr std::size_t maxPendingCommands = 64;
    // Commands written after readiness have no flow control; this only stops a peer that never
    // reads from growing our queue without end (a dropped command is reported through onError).
    static constexpr std::size_t maxQueuedCommandWrites = 1024;
    static_assert(maxPendingCommands <= maxQueuedCommandWrites, "the pre-ready flush must fit the write queue");
    static constexpr double connectTimeoutSeconds = 10;   // name resolution and TCP connect, each
    static constexpr double handshakeTimeoutSeconds = 10; // TLS handshake, WebSocket handshake and close
    static constexpr double writeTimeoutSeconds = 30;     // one message stuck in the socket ends the link
    static constexpr double idleTimeoutSeconds = 20;      // WebSocket ping after 10 s of silence, end after 20 s
    // A message past PeerLink::untrustedMessageBytes must be complete this long after it grew past
    // that size, so a trickling peer cannot hold a large unfinished message for ever.
    static constexpr double largeMessageTimeoutSeconds = 60;
    // Commands handed to the command executor and not yet delivered there; at this many, or this
    // many bytes of them, the link stops reading until they are, so one flooding link can neither
    // starve the others nor pile up large commands.
    static constexpr int maxUndeliveredCommands = 16;
    static constexpr std::size_t maxUndeliveredCommandBytes = 1024 * 1024;
    static constexpr double minimumDrainDelay = 0.01;
    static constexpr double minimumSafetyNetDelay = 0.4;

    // Client mode: dials PeerTransport::endpoint(host, port) with the parameters in force now.
    static std::shared_ptr<PeerConnection> makeClient(Dependencies dependencies, std::string host, std::uint16_t port);
    // Server mode: wraps an accepted socket with the parameters its listener was created with.
    // `admission`: the place the listener granted this link; it hears of failed authentication
    // and is given back when the link ends.
    static std::shared_ptr<PeerConnection> makeServer(Dependencies dependencies, boost::asio::ip::tcp::socket accepted,
                                                      TransportParameters parameters,
                                                      std::unique_ptr<LinkAdmission::Ticket> admission = nullptr);
    // Any transport, such as the in-memory one of the tests; `link` must not be null.
    static std::shared_ptr<PeerConnection> make(Dependencies dependencies, Mode mode, std::shared_ptr<PeerLink> link,
                                                std::unique_ptr<LinkAdmission::Ticket> admission = nullptr);

    // A null link stands for a transport that could not be built: start() reports failed.
    PeerConnection(PrivateTag, Dependencies dependencies, Mode mode, platform::Strand strand,
                   std::shared_ptr<PeerLink> link, std::unique_ptr<LinkAdmission::Ticket> admission = nullptr);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Builds the answer to a "ping" (its payload echoed). With one, a ping is answered on the link's
    // own thread whenever no earlier command still waits for the command executor, so the answer
    // never overtakes a command and never waits for the main thread; otherwise it is delivered
    // like any command. Set before start().
    using PongMaker = std::function<protocol::CommandMessage(std::optional<std::string> payload)>;
    void answerPings(PongMaker makePong) { makePong_ = std::move(makePong); }

    // Called once by the owner after connecting its listeners.
    void start();
    // Queued for sending; before readiness up to 64 commands wait, later ones are dropped.
    void send(const protocol::CommandMessage& message) override;
    // Sends the message as the last one, then a WebSocket close 1000; closes `drainDelay` seconds
    // after the close frame has been written.
    void sendAndClose(const protocol::CommandMessage& message, double drainDelay = 0.05);
    // Closes at once; pending sends are dropped; ends in the cancelled state and one loss notice.
    void close();

    bool isReady() const;
    bool isClosedState() const override;
    Mode mode() const { return mode_; }
    // "address:port" of the peer once known (before that, the host and port being dialled).
    std::string remoteAddress() const override;

    // Events. Listeners are called asynchronously, and only while someone still owns the connection.
    // On the command executor given by the creator (the main thread in the student):
    util::Signal<State> onStateChange;
    util::Signal<const protocol::CommandMessage&> onCommand;
    util::Signal<> onConnectionLost;          // once, when the link has ended
    util::Signal<const std::string&> onError; // a failed send; the link stays up
    // On "tevorin.peer.callback": video and uncompressed audio. onFrame gets the inner frame of
    // "FZFR" messages, and of "FZT2" messages while onFZT2 has no listener.
    util::Signal<std::vector<std::uint8_t>> onFrame;
    util::Signal<std::vector<std::uint8_t>> onFZT2; // the whole "FZT2" message
    util::Signal<MultiDisplayStreamPacket> onMultiDisplayFrame;
    util::Signal<std::vector<std::uint8_t>, AudioFormatInfo> onAudio;
    util::Signal<AirPlayAudioPacket> onAirPlayAudio;
    // On "tevorin.peer.audiocallback": the whole "FZS2" message.
    util::Signal<std::vector<std::uint8_t>> onRavivAvav;
    // On the shared executor: the media send queues dropped video and want a keyframe.
    util::Signal<> onKeyframeNeeded;

    // "FZFR" + the frame, and its classification (non-H.264 counts as a keyframe).
    static StreamPackets::WireFrame packWireFrame(util::ByteView frame) { return StreamPackets::packWireFrame(frame); }

    // Media senders: return at once; dropped silently unless the link is ready and not closing.
    void sendFrame(util::ByteView frame);
    // `taken` (optional) runs on the I/O strand once the frame is admitted or refused, also when
    // the link is gone by then: one sender can pace a frame over many links by it.
    void sendPrepackedFrame(PeerSendQueues::Message wire, bool isKeyframe, bool isH264,
                            std::function<void()> taken = nullptr);
    void sendPrepackedFrame(util::Bytes wire, bool isKeyframe, bool isH264);
    void sendMultiDisplayFrame(const MultiDisplayStreamPacket& packet);
    void sendPrepackedAudio(PeerSendQueues::Message packet);
    void sendPrepackedAudio(util::Bytes packet);
    void sendAudio(util::ByteView pcm, const AudioFormatInfo& format);
    void sendAirPlayAudio(const AirPlayAudioPacket& packet);
    void sendRavivAvav(util::Bytes packet);

private:
    // The one state of the link. Only close() (any thread) moves it from outside the strand, and
    // only to closeRequested; every other move is made on the strand and never leaves a terminal
    // phase or closeRequested except for a terminal one.
    //   created --start--> preparing --handshake done--> ready
    //   ready --sendAndClose--> finishing (the last command, the close frame, the drain delay)
    //   preparing --handshake done, after an early sendAndClose--> finishing (flush, drain delay)
    //   any but terminal --close()--> closeRequested --strand--> cancelled
    //   any but terminal --failure--> failed; --peer's close or end of stream--> cancelled
    enum class Phase : std::uint8_t { created, preparing, ready, finishing, closeRequested, failed, cancelled };
    enum class WriteKind { command, commandFinal, frame, audio };
    struct Outgoing {
        WriteKind kind;
        PeerSendQueues::Message data;
    };

    static bool isTerminal(Phase phase) { return phase == Phase::failed || phase == Phase::cancelled; }
    // Moves to `next` unless that would leave a terminal phase, or leave closeRequested for
    // anything but a terminal phase.
    bool advance(Phase next);

    // All of the following run on the I/O strand.
    void startOnStrand();
    void runSetupStep(std::size_t index);
    void failSetup(PeerLink::Step step, const boost::system::error_code& error);
    void onOpen();
    void end(State state);
    void closeOnStrand();
    void failReceive(const boost::system::error_code& error);
    bool acceptsSends() const;
    void startRead();
    void onRead(const boost::system::error_code& error, util::Bytes message);
    void handleMessage(util::Bytes message);
    void handleCommand(std::string_view text);
    void deliverCommand(protocol::CommandMessage command, std::size_t bytes);
    bool tooManyUndelivered() const;
    void resumeReading();
    void watchLargeMessage(std::size_t partialBytes);
    void watchIdle(double seconds);
    void onIdle();
    void sendCommandOnStrand(PeerSendQueues::Message encoded);
    void sendAndCloseOnStrand(std::optional<PeerSendQueues::Message> encoded, double delay);
    void enqueueWrite(WriteKind kind, PeerSendQueues::Message data);
    void startNextWrite();
    void onWriteComplete(const Outgoing& sent, const boost::system::error_code& error);
    void onWriteTimeout();
    void startWebSocketClose();
    void closeAfter(double seconds);
    bool requestKeyframe();
    void postMedia(std::function<void(PeerConnection&)> work);
    void post(void (PeerConnection::*method)());

    // Any thread.
    void dispatchError(std::string error);
    template <class... Params, class... Values>
    void emitOn(const platform::ExecutorPtr& executor, util::Signal<Params...> PeerConnection::*signal,
                Values&&... values);
    void setRemoteAddress(std::string address);

    const Mode mode_;
    const protocol::ClassroomAuth& auth_;
    const platform::Clock& clock_;  // the idle watchdog measures silence on it
    const platform::Strand strand_; // "tevorin.peer.io"
    const std::shared_ptr<PeerLink> link_;
    platform::ExecutorPtr commandExecutor_;
    platform::ExecutorPtr sharedExecutor_;
    platform::ExecutorPtr callbackExecutor_;      // "tevorin.peer.callback"
    platform::ExecutorPtr audioCallbackExecutor_; // "tevorin.peer.audiocallback"
    std::atomic<Phase> phase_ = Phase::created;
    std::atomic<int> undeliveredCommands_ = 0;
    std::atomic<std::size_t> undeliveredCommandBytes_ = 0;
    std::atomic<bool> readPaused_ = false; // waiting for the command executor to catch up
    PongMaker makePong_;                   // set before start, then read on the strand

    mutable std::mutex addressLock_;
    std::string remoteAddress_;

    // I/O strand only.
    std::unique_ptr<platform::Timer> setupTimer_;        // the running setup step
    std::unique_ptr<platform::Timer> writeTimer_;        // the write in flight
    std::unique_ptr<platform::Timer> idleTimer_;         // ping, then end, while nothing arrives
    std::unique_ptr<platform::Timer> drainTimer_;        // close after the last messages
    std::unique_ptr<platform::Timer> safetyNetTimer_;    // close a link that never gets ready after sendAndClose
    std::unique_ptr<platform::Timer> largeMessageTimer_; // the unfinished large message being read
    std::unique_ptr<LinkAdmission::Ticket> admission_;   // until the link ends
    bool trusted_ = false;                               // a command passed the gate: full message limit

    util::ScopedConnection receiveWatch_;
    util::ScopedConnection partialWatch_;
    std::vector<PeerLink::Step> setupSteps_;
    bool pingSent_ = false;                               // since anything last arrived
    double lastReceivedSeconds_ = 0;                      // clock_.mediaSeconds() of the last byte in
    bool pingInFlight_ = false;                           // Beast allows one at a time
    std::deque<PeerSendQueues::Message> pendingCommands_; // bound: maxPendingCommands
    // sendAndClose before readiness: the drain delay to apply once ready; no more sends meanwhile.
    std::optional<double> pendingCloseDrainDelay_;
    double finalDrainDelay_ = minimumDrainDelay;
    std::deque<Outgoing> writeQueue_; // bound: maxQueuedCommandWrites commands + media bounded by queues_
    std::size_t queuedCommandWrites_ = 0;
    bool writeInFlight_ = false;
    PeerSendQueues queues_;
};

} // namespace tevorin::net
