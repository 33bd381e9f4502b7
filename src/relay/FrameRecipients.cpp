/*
 * Decides frame delivery per student. A student waiting for a picture start gets nothing until a
 * keyframe arrives.
 */
#include "relay/FrameRecipients.hpp"

namespace tevorin::relay {

bool receivesFrame(const DownstreamPeerEntry& student, const FrameRoute& frame) {
    if (!student.handshakeCompleted) return false;
    if (frame.tier && student.tier != *frame.tier) return false;
    return frame.isKeyframe || !student.needsIDR;
}

} // namespace tevorin::relay
