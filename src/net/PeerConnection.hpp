#pragma once
// One WebSocket link to another node (teacher, relay or student), optionally inside TLS 1.2 with a
// pre-shared key: start, readiness, orderly close, a one-time loss notification, sorting of every
// inbound message into typed callbacks, commands with a small pre-ready queue, and media sending
// with flow control (PeerSendQueues).
// Thread-safety: every public method is safe from any thread; work hops onto the link's own I/O
// strand ("tevorin.peer.io"). Media callbacks run on "tevorin.peer.callback", compressed audio on
// "tevorin.peer.audiocallback", commands/state/loss/errors on the creator's command executor, and
// onKeyframeNeeded on the shared executor.
#include "net/AirPlayAudioPacket.hpp"
#include "net/AudioFormatInfo.hpp"
#include "util/ByteOrder.hpp"
#include "net/CommandChannel.hpp"
#include "net/MultiDisplayStreamPacket.hpp"
#include "net/PeerSendQueues.hpp"
#include "net/PeerTransport.hpp"
#include "net/StreamPackets.hpp"
#include "platform/Clock.hpp"
#include "platform/Executor.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "protocol/CommandMessage.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
    static constexpr double minimumDrainDelay = 0.01;
    static constexpr double minimumSafetyNetDelay = 0.4;

    // Client mode: dials PeerTransport::endpoint(host, port) with the parameters in force now.
    static std::shared_ptr<PeerConnection> makeClient(Dependencies dependencies, std::string host, std::uint16_t port);
    // Server mode: wraps an accepted socket with the parameters its listener was created with.
    static std::shared_ptr<PeerConnection> makeServer(Dependencies dependencies, boost::asio::ip::tcp::socket accepted,
                                                      TransportParameters parameters);

    PeerConnection(PrivateTag, Dependencies dependencies, Mode mode, TransportParameters parameters,
                   std::optional<PeerEndpoint> endpoint);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Called once by the owner after wiring the callbacks.
    void start();
    // Queued for sending; before readiness up to 64 commands wait, later ones are dropped.
    void send(const protocol::CommandMessage& message) override;
    // Sends the message as the last one, then a WebSocket close 1000, then closes after the delay.
    void sendAndClose(const protocol::CommandMessage& message, double drainDelay = 0.05);
    // Closes at once; pending sends are dropped; ends in the cancelled state and one loss notice.
    void close();

    bool isReady() const;
    bool isClosedState() const override;
    Mode mode() const { return mode_; }
    // "address:port" of the peer once known (before that, the host and port being dialled).
    std::string remoteAddress() const;

    void setOnStateChange(std::function<void(State)> callback);
    void setOnCommand(std::function<void(const protocol::CommandMessage&)> callback);
    void setOnFrame(std::function<void(std::vector<std::uint8_t>)> callback);
    void setOnFZT2(std::function<void(std::vector<std::uint8_t>)> callback);
    void setOnMultiDisplayFrame(std::function<void(MultiDisplayStreamPacket)> callback);
    void setOnAudio(std::function<void(std::vector<std::uint8_t>, AudioFormatInfo)> callback);
    void setOnAirPlayAudio(std::function<void(AirPlayAudioPacket)> callback);
    void setOnRavivAvav(std::function<void(std::vector<std::uint8_t>)> callback);
    void setOnKeyframeNeeded(std::function<void()> callback);
    void setOnConnectionLost(std::function<void()> callback);
    void setOnError(std::function<void(const std::string&)> callback);

    // "FZFR" + the frame, and its classification (non-H.264 counts as a keyframe).
    static StreamPackets::WireFrame packWireFrame(util::ByteView frame) { return StreamPackets::packWireFrame(frame); }

    // Media senders: return at once; dropped silently unless the link is ready and not closing.
    void sendFrame(util::ByteView frame);
    void sendPrepackedFrame(PeerSendQueues::Message wire, bool isKeyframe, bool isH264);
    void sendPrepackedFrame(util::Bytes wire, bool isKeyframe, bool isH264);
    void sendMultiDisplayFrame(const MultiDisplayStreamPacket& packet);
    void sendPrepackedAudio(PeerSendQueues::Message packet);
    void sendPrepackedAudio(util::Bytes packet);
    void sendAudio(util::ByteView pcm, const AudioFormatInfo& format);
    void sendAirPlayAudio(const AirPlayAudioPacket& packet);
    void sendRavivAvav(util::Bytes packet);

private:
    struct Io;
    enum class WriteKind { command, commandFinal, frame, audio };
    struct Outgoing {
        WriteKind kind;
        PeerSendQueues::Message data;
    };
    template <class Callback> using Slot = std::function<Callback>;

    // All of the following run on the I/O strand.
    void startOnStrand();
    void resolve();
    void connect(boost::asio::ip::tcp::resolver::results_type results);
    void startTransportSecurity();
    void startWebSocket();
    void configureSocket();
    void failSetup(const char* step, const boost::system::error_code& error);
    void applyState(State state);
    void startRead();
    void onRead(const boost::system::error_code& error);
    void handleMessage(util::Bytes message);
    void sendCommandOnStrand(PeerSendQueues::Message encoded);
    void sendAndCloseOnStrand(std::optional<PeerSendQueues::Message> encoded, double delay);
    void closeOnStrand();
    void enqueueWrite(WriteKind kind, PeerSendQueues::Message data);
    void startNextWrite();
    void onWriteComplete(const Outgoing& sent, const boost::system::error_code& error);
    void onWriteTimeout(std::uint64_t generation);
    void startWebSocketClose();
    void closeAfter(double seconds);
    void shutdownTransport();
    bool canSendMedia() const;
    bool requestKeyframe();
    void postMedia(std::function<void(PeerConnection&)> work);

    // Any thread.
    void notifyConnectionLostOnce();
    void dispatchError(const std::string& error);
    template <class Callback, class... Args>
    void invokeOn(const platform::ExecutorPtr& executor, const Slot<Callback>& callback, Args&&... args);
    void setRemoteAddress(std::string address);
    template <class Callback> void store(Slot<Callback>& slot, Slot<Callback> callback);

    const Mode mode_;
    const TransportParameters parameters_;
    const std::optional<PeerEndpoint> endpoint_;
    const protocol::ClassroomAuth& auth_;
    platform::ExecutorPtr commandExecutor_;
    platform::ExecutorPtr sharedExecutor_;
    platform::ExecutorPtr callbackExecutor_;      // "tevorin.peer.callback"
    platform::ExecutorPtr audioCallbackExecutor_; // "tevorin.peer.audiocallback"
    std::shared_ptr<Io> io_;                      // stream and timers; kept alive by pending operations

    // stateLock: the callbacks and the three flags below, plus the remote address text.
    mutable std::mutex stateLock_;
    bool isReady_ = false;
    bool isClosedState_ = false;
    bool didNotifyConnectionLost_ = false;
    std::string remoteAddress_;
    Slot<void(State)> onStateChange_;
    Slot<void(const protocol::CommandMessage&)> onCommand_;
    Slot<void(std::vector<std::uint8_t>)> onFrame_;
    Slot<void(std::vector<std::uint8_t>)> onFZT2_;
    Slot<void(MultiDisplayStreamPacket)> onMultiDisplayFrame_;
    Slot<void(std::vector<std::uint8_t>, AudioFormatInfo)> onAudio_;
    Slot<void(AirPlayAudioPacket)> onAirPlayAudio_;
    Slot<void(std::vector<std::uint8_t>)> onRavivAvav_;
    Slot<void()> onKeyframeNeeded_;
    Slot<void()> onConnectionLost_;
    Slot<void(const std::string&)> onError_;

    // I/O strand only.
    State state_ = State::setup;
    bool started_ = false;
    bool terminal_ = false;
    bool isClosed_ = false;
    std::deque<PeerSendQueues::Message> pendingCommands_; // bound: maxPendingCommands
    std::optional<double> pendingCloseDrainDelay_;
    double finalDrainDelay_ = minimumDrainDelay;
    std::deque<Outgoing> writeQueue_; // bound: maxQueuedCommandWrites commands + media bounded by queues_
    std::size_t queuedCommandWrites_ = 0;
    bool writeInFlight_ = false;
    std::uint64_t writeGeneration_ = 0;
    PeerSendQueues queues_;
};

} // namespace tevorin::net
