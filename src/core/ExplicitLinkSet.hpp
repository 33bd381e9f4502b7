#pragma once
// The outgoing links this student opened itself (its upstream option, a teacher's relay
// assignment): one per target, at most kMaxLinks at once, never to its own listener. Targets come
// from unauthenticated peers, so each one costs at most one descriptor and a self-link (two links
// keeping each other alive) cannot be made.
// Thread-safety: main thread only.
#include "util/HostPort.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tevorin::net {
class PeerConnection;
}

namespace tevorin::core {

class ExplicitLinkSet {
public:
    static constexpr std::size_t kMaxLinks = 4;

    // The open link to `target` (host compared after util::normalizeHost), if any.
    std::shared_ptr<net::PeerConnection> find(const util::HostPort& target) const;
    // Keeps `link` for `target`, replacing an earlier one for the same target. Returns the link
    // that must be closed to stay within kMaxLinks (the oldest), if any.
    std::shared_ptr<net::PeerConnection> add(const util::HostPort& target, std::shared_ptr<net::PeerConnection> link);
    void remove(const net::PeerConnection* link);
    bool contains(const void* link) const;
    std::size_t size() const { return entries_.size(); }

    // True when host:port reaches this machine's own listener on `listeningPort`: loopback,
    // "localhost", the unspecified address, or one of `ownHosts` (the machine's interface
    // addresses and names, asked for only when the port matches).
    static bool isOwnListener(const util::HostPort& target, std::uint16_t listeningPort,
                              const std::function<std::vector<std::string>()>& ownHosts);

private:
    struct Entry {
        util::HostPort target; // host normalised
        std::shared_ptr<net::PeerConnection> link;
    };
    std::vector<Entry> entries_; // oldest first
};

} // namespace tevorin::core
