#pragma once
// The relay's greetings: what a new link turns out to be by its first words (the teacher, the
// teacher's audio link, a student, or another relay that would make a loop), and what each is
// told back: an acknowledgement, a student's stream mode and starting keyframe, or a refusal.
// Thread-safety: every method is safe from any thread (the links' commands arrive on the control
// queue); it takes the shared state's lock and never holds it while sending, closing, logging or
// notifying.
#include "platform/Clock.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "protocol/CommandMessage.hpp"
#include "relay/RelayState.hpp"

#include <functional>
#include <string>

namespace tevorin::relay {

class RelayGreeter {
public:
    using Link = RelayLink;

    struct Dependencies {
        RelayState& state; // the engine's; outlives the greeter
        const protocol::ClassroomAuth& auth;
        std::string nodeID;
        std::string nodeName;
        const platform::Clock& clock;
        std::function<void(const std::string&)> log;
        // The engine's link bookkeeping: forget a link's loss notice, or that and close it.
        std::function<void(const Link&)> forgetLossWatch;
        std::function<void(const Link&)> detachAndClose;
        std::function<void()> notifyTopologyChanged;
        // The data path's keyframe hand-over, for a new student's starting keyframe.
        std::function<void(const Link&, const net::PeerSendQueues::Message&)> sendKeyframe;
    };

    explicit RelayGreeter(Dependencies dependencies);
    RelayGreeter(const RelayGreeter&) = delete;
    RelayGreeter& operator=(const RelayGreeter&) = delete;

    // "hello" or "relayRegister" on any link.
    void handleGreeting(const Link& link, const protocol::CommandMessage& message, std::uint64_t generation);
    // "helloAck": a student this node dialled is ready.
    void handleAcknowledgement(const Link& link, std::uint64_t generation);
    void rejectAndCloseLoopPeer(const Link& link, const std::string& reason, std::uint64_t generation);

private:
    using Lock = std::unique_lock<std::mutex>;
    // What a new downstream entry is sent after the lock, in this order.
    struct Welcome {
        std::optional<std::string> streamMode;
        net::PeerSendQueues::Message keyframe;
    };

    void handleAudioGreeting(const Link& link, const protocol::CommandMessage& message, std::uint64_t generation);
    // Forgets the link in every role, closes it and logs why.
    void closeRefusedPeer(const Link& link, const std::string& logLine, bool loopRejected, std::uint64_t generation);
    // Under the lock: stores a new downstream entry and says what to send it.
    Welcome registerDownstream(const Link& link, DownstreamPeerEntry entry);
    void sendWelcome(const Link& link, const Welcome& welcome);

    RelayState& state_;
    const protocol::ClassroomAuth& auth_;
    const std::string nodeID_;
    const std::string nodeName_;
    const platform::Clock& clock_;
    const std::function<void(const std::string&)> log_;
    const std::function<void(const Link&)> forgetLossWatch_;
    const std::function<void(const Link&)> detachAndClose_;
    const std::function<void()> notifyTopologyChanged_;
    const std::function<void(const Link&, const net::PeerSendQueues::Message&)> sendKeyframe_;
};

} // namespace tevorin::relay
