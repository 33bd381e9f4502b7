#pragma once
// The part of a peer link the command dispatcher needs: answer on it, and see whether it is closed.
// PeerConnection implements it; dispatcher tests use a recording fake.
// Thread-safety: implementations are safe from any thread.
#include "protocol/CommandMessage.hpp"

namespace tevorin::net {

class CommandChannel {
public:
    virtual ~CommandChannel() = default;
    virtual void send(const protocol::CommandMessage& message) = 0;
    virtual bool isClosedState() const = 0;
    // The peer's address as the link knows it ("IP:port", "[IPv6]:port" or a host name).
    virtual std::string remoteAddress() const = 0;
};

} // namespace tevorin::net
