/*
 * Keeps, per tier, the last keyframe message and the last seen SPS and PPS. clear empties both
 * together.
 */
#include "relay/KeyframeCache.hpp"

namespace tevorin::relay {

using protocol::StreamTier;

net::ParameterSets KeyframeCache::completeSets(StreamTier tier, net::ParameterSets carried) {
    // Sets the keyframe carries replace the remembered ones first. A frame carrying only a new SPS
    // is therefore completed with the old PPS.
    auto& known = sets_[tier];
    if (carried.sps) known.sps = carried.sps;
    if (carried.pps) known.pps = carried.pps;
    if (!carried.sps) carried.sps = known.sps;
    if (!carried.pps) carried.pps = known.pps;
    return carried;
}

void KeyframeCache::store(StreamTier tier, Message keyframe) {
    keyframes_[tier] = std::move(keyframe);
}

KeyframeCache::Message KeyframeCache::keyframeOf(StreamTier tier) const {
    auto it = keyframes_.find(tier);
    return it != keyframes_.end() ? it->second : nullptr;
}

KeyframeCache::Message KeyframeCache::startingKeyframe(StreamTier tier) const {
    if (auto own = keyframeOf(tier)) return own;
    // The primary tier has no fallback.
    return tier == StreamTier::secondary ? keyframeOf(StreamTier::primary) : nullptr;
}

void KeyframeCache::clear() {
    keyframes_.clear();
    sets_.clear();
}

} // namespace tevorin::relay
