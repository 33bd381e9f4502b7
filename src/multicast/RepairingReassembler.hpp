#pragma once
// Reassembly for a stream whose sender repairs on request: chunked messages leave in message-ID
// order, and a message that is known to lack chunks (a newer one has begun, or a whole ID was
// skipped) holds the newer ones back while its missing chunks are asked for, for a short time at
// most; then it is given up and the rest go on. A picture decoder needs its frames in order, and a
// frame repaired a few milliseconds late is worth far more than one lost until the next keyframe.
// What the sender's IDs can make it hold is bounded: a few messages, a few seconds of IDs.
// Thread-safety: not thread-safe; one instance per receive thread. Time comes from the caller.
#include "multicast/ChunkReassembler.hpp"
#include "multicast/RepairRequest.hpp"
#include "util/ByteOrder.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace tevorin::multicast {

class RepairingReassembler {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        // How long a message may hold the ones after it. Beyond this it is lost.
        std::chrono::milliseconds holdFor{60};
        // A message that went quiet this long unfinished lacks something: its sender sends each
        // message's datagrams back to back, so the next message need not be waited for.
        std::chrono::milliseconds quietFor{3};
        // A request that brought nothing (the resend can be lost too) is sent again after this long.
        std::chrono::milliseconds retryAfter{10};
        int maxRequests = 3;
        // A skip of more IDs than this is a sender restart or an outage, not something to repair.
        std::uint32_t maxGap = 32;
        // Messages held ready behind a missing one; more gives the oldest missing one up.
        std::size_t maxHeld = 16;
        // Chunks named in one request; a message lacking more is asked for whole.
        std::size_t maxChunksPerRequest = 256;
    };

    RepairingReassembler();
    explicit RepairingReassembler(Options options);

    // Asked of every whole message before it counts as arrived; a refused one is lacking, as if
    // lost, and is asked for again whole (a forged copy then gives way to the sender's own).
    using Acceptance = std::function<bool(std::uint32_t messageID, util::ByteView message)>;
    void setAcceptance(Acceptance accept) { accept_ = std::move(accept); }

    // One datagram in; every message that is now next in order out (raw datagrams at once).
    std::vector<util::Bytes> ingest(util::ByteView datagram, Clock::time_point now);
    // Gives up what waited too long and asks again where due; what that lets go is returned.
    std::vector<util::Bytes> poll(Clock::time_point now);
    // When poll() next has something to do, if anything is waiting.
    std::optional<Clock::time_point> nextDeadline() const;

    // Repairs to ask the sender for, each once, in ID order.
    std::vector<RepairRequest> takeRepairRequests();
    // IDs given up since the last call: a picture stream then wants a keyframe.
    std::vector<std::uint32_t> takeLostMessages();

    std::uint64_t repairedMessages() const { return repaired_; }
    std::uint64_t refusedMessages() const { return refused_; }
    std::uint64_t lostMessages() const { return lostTotal_; }
    const ChunkReassembler& reassembler() const { return reassembler_; }

private:
    struct Waiting {
        Clock::time_point since;
        Clock::time_point lastAsked;
        int requests = 0;
    };

    static std::optional<std::uint32_t> messageIDOf(util::ByteView datagram);
    void noteBehind(std::uint32_t newest, Clock::time_point now);
    void ask(std::uint32_t id, Waiting& waiting, Clock::time_point now);
    void giveUp(std::uint32_t id);
    void releaseInOrder(std::vector<util::Bytes>& out);
    void jumpTo(std::uint32_t id, util::Bytes message, std::vector<util::Bytes>& out);
    bool isAhead(std::uint32_t id) const;

    Options options_;
    ChunkReassembler reassembler_;
    std::optional<std::uint32_t> next_;          // the ID to hand out next
    std::map<std::uint32_t, util::Bytes> ready_; // completed, ahead of next_
    std::size_t readyBytes_ = 0;
    std::map<std::uint32_t, Waiting> waiting_;         // ahead of next_, known to lack something
    std::set<std::uint32_t> abandoned_;                // ahead of next_, given up
    std::map<std::uint32_t, Clock::time_point> heard_; // unfinished, not yet waiting: last datagram
    std::vector<RepairRequest> requests_;
    std::vector<std::uint32_t> lost_;
    std::uint64_t repaired_ = 0;
    std::uint64_t lostTotal_ = 0;
    std::uint64_t refused_ = 0;
    Acceptance accept_;
};

} // namespace tevorin::multicast
