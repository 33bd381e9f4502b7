#include "TeacherContext.hpp"

#include "platform/linux/AvahiServiceDiscovery.hpp"

#include <boost/json/serialize.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

namespace tevorin::teacher {

std::optional<std::vector<net::PeerBrowser::DiscoveredPeer>>
discoverPeers(TeacherContext& context, double seconds,
              const std::function<void(const net::PeerBrowser::DiscoveredPeer&)>& onNew, std::string& error) {
    platform::linux_impl::AvahiServiceDiscovery discovery;
    net::PeerBrowser browser(context.runtime.context(), discovery);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<net::PeerBrowser::DiscoveredPeer> peers;
    std::set<std::string> seen;
    std::optional<std::string> failure;
    browser.setOnPeerDiscovered([&](const net::PeerBrowser::DiscoveredPeer& peer) {
        std::lock_guard lock(mutex);
        const auto key = peer.name + "\n" + peer.endpoint.host + "\n" + std::to_string(peer.endpoint.port);
        if (!seen.insert(key).second) return;
        peers.push_back(peer);
        if (onNew) onNew(peer);
    });
    browser.start();
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return failure.has_value(); });
    lock.unlock();
    browser.stop();
    if (failure) {
        error = *failure;
        return std::nullopt;
    }
    std::lock_guard done(mutex);
    return peers;
}

int runDiscover(TeacherContext& context, std::ostream& out, std::ostream& err) {
    std::mutex outMutex;
    std::string error;
    auto peers = discoverPeers(
        context, context.options.discoverSeconds,
        [&](const net::PeerBrowser::DiscoveredPeer& peer) {
            boost::json::object line;
            line["name"] = peer.name;
            line["role"] = protocol::rawValue(peer.role);
            if (peer.nodeID) line["id"] = *peer.nodeID;
            line["address"] = peer.endpoint.host;
            line["port"] = peer.endpoint.port;
            std::lock_guard lock(outMutex);
            out << boost::json::serialize(line) << std::endl;
        },
        error);
    if (!peers) {
        err << "tevorin-teacher: discovery failed: " << error << "\n";
        return 3;
    }
    return 0;
}

} // namespace tevorin::teacher
