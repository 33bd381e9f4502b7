#pragma once
// A receiver's request for chunks of a recent message that it lacks: the wire record itself, so
// what travels over the link and what the sender acts on cannot drift apart.
#include "protocol/MulticastRepairPayload.hpp"

namespace tevorin::multicast {

using RepairRequest = protocol::MulticastRepairPayload;

} // namespace tevorin::multicast
