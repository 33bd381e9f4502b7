#pragma once
// The relay's memory of the teacher's video per stream tier: the last keyframe, ready to send as
// it is (one shared buffer for every student), and the last parameter sets, to complete a
// keyframe whose header left them out. Knows nothing of links, queues or time.
// Thread-safety: none; its owner keeps it under its own lock.
#include "net/FzhvView.hpp"
#include "net/PeerSendQueues.hpp"
#include "protocol/StreamTier.hpp"

#include <map>

namespace tevorin::relay {

class KeyframeCache {
public:
    using Message = net::PeerSendQueues::Message;

    // The sets a keyframe of `tier` carries, with the ones it lacks taken from the tier's last
    // keyframe; remembers what it carries for the next one.
    net::ParameterSets completeSets(protocol::StreamTier tier, net::ParameterSets carried);
    void store(protocol::StreamTier tier, Message keyframe);

    // The keyframe of exactly this tier, if any.
    Message keyframeOf(protocol::StreamTier tier) const;
    // The keyframe a student on `tier` can start from: its own tier's, else for the lighter tier
    // the full one's (it decodes the same picture, only at a higher cost).
    Message startingKeyframe(protocol::StreamTier tier) const;
    bool has(protocol::StreamTier tier) const { return keyframes_.contains(tier); }
    int size() const { return static_cast<int>(keyframes_.size()); }

    // A new stream starts from nothing: keyframes and sets of the last one would not decode in it.
    void clear();

private:
    std::map<protocol::StreamTier, Message> keyframes_;       // bound: one per tier
    std::map<protocol::StreamTier, net::ParameterSets> sets_; // bound: one per tier
};

} // namespace tevorin::relay
