#pragma once
// The sender's side of repair: the last messages it sent, and which of their chunks to send again
// when receivers ask. A whole room asks for the same loss at about the same moment; each chunk goes
// out again at most three times (a resend can be lost too), never twice within a few milliseconds,
// so thirty requests cost what one does and no receiver can make the sender repeat itself without end.
// Thread-safety: not thread-safe; used on the sender's queue. Time comes from the caller.
#include "multicast/RepairRequest.hpp"
#include "util/ByteOrder.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace tevorin::multicast {

class RepairHistory {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t messages = 64;
        std::size_t bytes = 16u << 20;
        int resendsPerChunk = 3;
        std::chrono::milliseconds mergeWithin{10};
    };

    struct Resend {
        const util::Bytes* message = nullptr; // valid until the next record()
        std::uint16_t chunkCount = 0;
        std::vector<std::uint16_t> chunks;
    };

    RepairHistory() = default;
    explicit RepairHistory(Limits limits) : limits_(limits) {}

    // A chunked message just sent under `id`; the oldest kept ones go beyond the limits.
    void record(std::uint32_t id, util::Bytes message);
    // What to send again for `request` now; none when the message is no longer kept.
    std::optional<Resend> take(const RepairRequest& request, Clock::time_point now);
    void clear();

private:
    struct Kept {
        std::uint32_t id = 0;
        util::Bytes message;
        std::vector<std::uint8_t> resends;           // per chunk
        std::vector<Clock::time_point> lastResentAt; // per chunk
    };

    Limits limits_;
    std::deque<Kept> kept_;
    std::size_t bytes_ = 0;
};

} // namespace tevorin::multicast
