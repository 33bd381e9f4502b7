/*
 * Keeps recently chunked messages in the order sent and rations resends of their chunks: record()
 * appends and evicts from the front, and take() finds a message by ID and counts each chunk it
 * hands back against per-chunk limits.
 */
#include "multicast/RepairHistory.hpp"

#include "multicast/ChunkConstants.hpp"

#include <algorithm>

namespace tevorin::multicast {

void RepairHistory::record(std::uint32_t id, util::Bytes message) {
    // Chunks round up, so one byte past a full payload makes a second chunk. An empty message, one
    // with too many chunks or one above the whole byte budget is not kept, and eviction drops the
    // oldest first.
    const std::size_t count = (message.size() + maxChunkPayload - 1) / maxChunkPayload;
    if (count == 0 || count > maxSendChunkCount || message.size() > limits_.bytes) return;
    bytes_ += message.size();
    kept_.push_back(
        Kept{id, std::move(message), std::vector<std::uint8_t>(count, 0), std::vector<Clock::time_point>(count)});
    while (kept_.size() > limits_.messages || bytes_ > limits_.bytes) {
        bytes_ -= kept_.front().message.size();
        kept_.pop_front();
    }
}

std::optional<RepairHistory::Resend> RepairHistory::take(const RepairRequest& request, Clock::time_point now) {
    const auto kept =
        std::find_if(kept_.begin(), kept_.end(), [&request](const Kept& k) { return k.id == request.messageID; });
    if (kept == kept_.end()) return std::nullopt;
    const auto count = static_cast<std::uint16_t>(kept->resends.size());
    Resend resend{&kept->message, count, {}};
    const auto consider = [&](std::uint16_t index) {
        if (index >= count || kept->resends[index] >= limits_.resendsPerChunk) return;
        // Another receiver asked for this one a moment ago: that copy is still on its way.
        if (kept->resends[index] > 0 && now - kept->lastResentAt[index] < limits_.mergeWithin) return;
        ++kept->resends[index];
        kept->lastResentAt[index] = now;
        resend.chunks.push_back(index);
    };
    // An empty chunk list asks for the whole message, yet every chunk still passes the same
    // limits, so a found message can yield a Resend with no chunks rather than none.
    if (request.chunks.empty()) {
        for (std::uint16_t i = 0; i < count; ++i)
            consider(i);
    } else {
        for (const auto index : request.chunks)
            consider(index);
    }
    return resend;
}

void RepairHistory::clear() {
    kept_.clear();
    bytes_ = 0;
}

} // namespace tevorin::multicast
