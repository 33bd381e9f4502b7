#pragma once
// Who gets a video frame from upstream: the one rule for untiered and tiered frames alike.
// Thread-safety: stateless functions; the caller holds the lock over the entries it passes.
#include "relay/RelayPeerEntries.hpp"

#include <map>
#include <optional>
#include <vector>

namespace tevorin::relay {

struct FrameRoute {
    std::optional<protocol::StreamTier> tier; // none: an untiered frame, for students of every tier
    bool isKeyframe = false;                  // a student can start a picture from it
};

// A registered student on the frame's tier gets a keyframe always, an inter frame only while its
// picture is whole.
bool receivesFrame(const DownstreamPeerEntry& student, const FrameRoute& frame);

// The links that get the frame; a keyframe also ends each recipient's wait for one.
template <class Key>
std::vector<RelayLink> takeFrameRecipients(std::map<Key, DownstreamPeerEntry>& students, const FrameRoute& frame) {
    std::vector<RelayLink> recipients;
    for (auto& [key, student] : students) {
        if (!receivesFrame(student, frame)) continue;
        if (frame.isKeyframe) student.needsIDR = false;
        recipients.push_back(student.peer);
    }
    return recipients;
}

} // namespace tevorin::relay
