/*
 * Browses for peers over Avahi for a fixed number of seconds and collects each distinct one,
 * passing new ones to a callback as they arrive; runDiscover prints each as a JSON line. The
 * browser callback and the caller share a DiscoveryState through a shared_ptr, guarded by its
 * mutex. A callback that still runs after browsing ends therefore finds live state, and with onNew
 * cleared it no longer reaches the caller's function.
 */
#include "TeacherContext.hpp"

#include "platform_linux/AvahiServiceDiscovery.hpp"

#include <boost/json/serialize.hpp>

#include <chrono>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

namespace tevorin::teacher {

namespace {

// Shared with the browser callback, which may still be running on the runtime when browsing ends.
struct DiscoveryState {
    std::mutex mutex;
    std::vector<net::PeerBrowser::DiscoveredPeer> peers;
    std::set<std::string> seen;
    std::function<void(const net::PeerBrowser::DiscoveredPeer&)> onNew;
};

} // namespace

std::vector<net::PeerBrowser::DiscoveredPeer>
discoverPeers(TeacherContext& context, double seconds,
              const std::function<void(const net::PeerBrowser::DiscoveredPeer&)>& onNew) {
    platform::linux_impl::AvahiServiceDiscovery discovery;
    net::PeerBrowser browser(context.runtime.context(), discovery);
    auto state = std::make_shared<DiscoveryState>();
    state->onNew = onNew;
    browser.onPeerDiscovered().connect([state](const net::PeerBrowser::DiscoveredPeer& peer) {
        std::lock_guard lock(state->mutex);
        // Name, host and port joined with newlines form the identity key. A peer announced again
        // on the same endpoint is ignored, while the same name on another address or port counts
        // as new.
        const auto key = peer.name + "\n" + peer.endpoint.host + "\n" + std::to_string(peer.endpoint.port);
        if (!state->seen.insert(key).second) return;
        state->peers.push_back(peer);
        if (state->onNew) state->onNew(peer);
    });
    browser.start();
    // Browsing has no end of its own: results keep coming while services come and go.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    browser.stop();
    // Clearing onNew under the lock means a callback running after return cannot call the caller's
    // function, whose captured references may be gone.
    std::lock_guard lock(state->mutex);
    state->onNew = nullptr;
    return state->peers;
}

int runDiscover(TeacherContext& context, std::ostream& out, std::ostream& /*err*/) {
    std::mutex outMutex;
    discoverPeers(context, context.options.discoverSeconds, [&](const net::PeerBrowser::DiscoveredPeer& peer) {
        boost::json::object line;
        line["name"] = peer.name;
        line["role"] = protocol::rawValue(peer.role);
        if (peer.nodeID) line["id"] = *peer.nodeID;
        line["address"] = peer.endpoint.host;
        line["port"] = peer.endpoint.port;
        std::lock_guard lock(outMutex);
        out << boost::json::serialize(line) << std::endl;
    });
    // Always 0: finding no peers is not treated as a failure.
    return 0;
}

} // namespace tevorin::teacher
