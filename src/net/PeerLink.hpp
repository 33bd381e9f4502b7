#pragma once
// The transport under one PeerConnection: a byte stream (TCP, TLS over TCP, or Beast's in-memory
// test stream) with the WebSocket on top. The link only performs operations; the connection decides
// what happens next and times every step on its injected timers, so a whole connection can run in
// memory on a manual clock.
// Thread-safety: call every member on strand(); every completion and onReceived run there too.
#include "net/MessageBudget.hpp"
#include "net/PeerSendQueues.hpp"
#include "platform/AsioRuntime.hpp"
#include "util/ByteOrder.hpp"
#include "util/Signal.hpp"

#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tevorin::net {

class PeerLink : public std::enable_shared_from_this<PeerLink> {
public:
    using Completion = std::function<void(const boost::system::error_code&)>;
    using MessageCompletion = std::function<void(const boost::system::error_code&, util::Bytes)>;
    // What a link may need before messages flow, in this order.
    enum class Step { resolve, connect, tlsHandshake, webSocketHandshake };

    explicit PeerLink(platform::Strand strand) : strand_(std::move(strand)) {}
    virtual ~PeerLink() = default;
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    const platform::Strand& strand() const { return strand_; }

    // The steps this link takes, in order; the last is always the WebSocket handshake.
    virtual std::vector<Step> setupSteps() const = 0;
    virtual void run(Step step, Completion done) = 0;
    // "address:port" of the peer once connected; before that, of the host being dialled.
    virtual std::string peerAddress() const = 0;
    // One whole message, text or binary. A message beyond the current limit ends the read with
    // websocket::error::message_too_big; one the budget cannot hold, with no_buffer_space.
    virtual void read(MessageCompletion done) = 0;
    // Until the connection lifts it, a link takes messages of up to untrustedMessageBytes only: a
    // peer has to send something valid before it may make us hold a large message.
    static constexpr std::size_t untrustedMessageBytes = 64 * 1024;
    // From now on messages up to the link's full limit are read.
    virtual void liftMessageLimit() = 0;
    // Unfinished messages hold their bytes in `budget` (none: no budget) from the next read on.
    virtual void setMessageBudget(std::shared_ptr<MessageBudget> budget) = 0;

    // One binary message; `data` stays alive until `done`.
    virtual void write(PeerSendQueues::Message data, Completion done) = 0;
    virtual void ping(Completion done) = 0;
    // Sends the close frame 1000. `written` runs once the frame has been written (or could not be);
    // the peer's answer later ends the pending read with websocket::error::closed.
    virtual void close(Completion written) = 0;
    // Ends the transport at once; pending operations complete with errors.
    virtual void abort() = 0;

    // Every chunk of bytes that arrives, control frames included: the idle watchdog's sign of life.
    util::Signal<> onReceived;
    // The message being read is not complete yet and holds this many bytes so far.
    util::Signal<std::size_t> onPartialMessage;

private:
    platform::Strand strand_;
};

} // namespace tevorin::net
