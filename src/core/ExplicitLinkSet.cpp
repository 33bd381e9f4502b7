/*
 * Keeps the outgoing links in a vector ordered oldest first, keyed by normalised host and port.
 * add drops any entry for the same target and appends the new one at the end. Once more than
 * kMaxLinks are held, it hands back the front link.
 */
#include "core/ExplicitLinkSet.hpp"

#include "net/PeerConnection.hpp"

#include <algorithm>

namespace tevorin::core {

namespace {

util::HostPort normalized(const util::HostPort& target) {
    return {util::normalizeHost(target.host), target.port};
}

} // namespace

std::shared_ptr<net::PeerConnection> ExplicitLinkSet::find(const util::HostPort& target) const {
    const auto key = normalized(target);
    for (const auto& entry : entries_) {
        if (entry.target == key) return entry.link;
    }
    return nullptr;
}

std::shared_ptr<net::PeerConnection> ExplicitLinkSet::add(const util::HostPort& target,
                                                          std::shared_ptr<net::PeerConnection> link) {
    auto key = normalized(target);
    // Replacing a target moves it to the newest end, so it is evicted last.
    std::erase_if(entries_, [&](const Entry& entry) { return entry.target == key; });
    entries_.push_back({std::move(key), std::move(link)});
    // With kMaxLinks 4, the fifth distinct target returns the first one added.
    if (entries_.size() <= kMaxLinks) return nullptr;
    auto oldest = std::move(entries_.front().link);
    entries_.erase(entries_.begin());
    return oldest;
}

bool ExplicitLinkSet::contains(const void* link) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [link](const Entry& e) { return static_cast<const void*>(e.link.get()) == link; });
}

void ExplicitLinkSet::remove(const net::PeerConnection* link) {
    std::erase_if(entries_, [link](const Entry& entry) { return entry.link.get() == link; });
}

bool ExplicitLinkSet::isOwnListener(const util::HostPort& target, std::uint16_t listeningPort,
                                    const std::function<std::vector<std::string>()>& ownHosts) {
    // A different port returns before ownHosts is called, so the interface lookup runs only for
    // our own listening port.
    if (target.port != listeningPort) return false;
    const auto host = util::normalizeHost(target.host);
    // An empty host counts as this machine.
    if (host.empty() || host == "localhost" || host.ends_with(".localhost")) return true;
    if (util::isLoopbackOrUnspecifiedAddress(host)) return true;
    if (!ownHosts) return false;
    const auto own = ownHosts();
    return std::any_of(own.begin(), own.end(),
                       [&](const std::string& item) { return util::normalizeHost(item) == host; });
}

} // namespace tevorin::core
