#pragma once
// What the command dispatcher reaches besides the device and the kiosk: the links, the streams
// and the multicast probe, each through the few calls a command needs.
// Thread-safety: main thread only, like the dispatcher.
#include "net/CommandChannel.hpp"
#include "protocol/CommandType.hpp"
#include "protocol/StreamTier.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tevorin::core {

class LinkControl {
public:
    virtual ~LinkControl() = default;
    // Answers on `channel` with this node's identity.
    virtual void reply(net::CommandChannel& channel, protocol::CommandType type,
                       std::optional<std::string> payload) = 0;
    // The link greeted as an audio channel: it carries sound only and counts as no teacher.
    virtual void markAudioChannel(const std::shared_ptr<net::CommandChannel>& channel) = 0;
    // The link greeted: it hears where the lock stands from now on.
    virtual void markGreeted(const net::CommandChannel& channel) = 0;
    virtual void connectToExplicitUpstream(const std::string& host, std::uint16_t port) = 0;
    // The oldest teacher link, if any.
    virtual std::shared_ptr<net::CommandChannel> firstLink() const = 0;
    // A link this node opened itself (to an upstream relay): what it forwards comes from the teacher.
    virtual bool isUpstreamLink(const net::CommandChannel& channel) const = 0;
};

class StreamControl {
public:
    virtual ~StreamControl() = default;
    // `linkAddress`: the link the command came on, whose host alone may send the multicast streams;
    // `viaRelay`: a relay forwarded it, so the teacher sends them from another host.
    virtual void startStream(const std::optional<std::string>& payload, const std::string& linkAddress,
                             bool viaRelay) = 0;
    // "streamKey" from that link: the next multicast stream it starts takes only tagged messages.
    virtual void setStreamKey(const std::optional<std::string>& nonce, const std::string& linkAddress) = 0;
    virtual void startRelayedStream() = 0;
    virtual void stopAllStreams() = 0;
    virtual void showTier(protocol::StreamTier tier, const std::string& linePrefix) = 0;
};

class ProbeControl {
public:
    virtual ~ProbeControl() = default;
    // `source`: the address of the link that asked, whose host alone may send the probe.
    virtual void start(std::shared_ptr<net::CommandChannel> reportTo, const std::string& source) = 0;
    virtual void stop() = 0;
};

} // namespace tevorin::core
