#include "net/PeerBrowser.hpp"

#include "diag/DiagLog.hpp"
#include "net/PeerTransport.hpp"
#include "util/Text.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <map>
#include <mutex>
#include <utility>

namespace tevorin::net {

// The shared state behind the facade, so queued handlers can hold it weakly.
// Thread-safety: mutex_ guards browse_, generation_ and the callbacks; known_ is strand-only.
class PeerBrowser::Core : public std::enable_shared_from_this<Core> {
public:
    Core(boost::asio::io_context& io, platform::ServiceDiscovery& discovery)
        : strand_(boost::asio::make_strand(io)), discovery_(discovery) {}

    // Any thread.
    void start() {
        std::unique_ptr<platform::ServiceBrowse> old;
        std::uint64_t g = 0;
        {
            std::lock_guard lock(mutex_);
            old = std::move(browse_);
            g = ++generation_;
        }
        old.reset();

        std::string type(PeerTransport::serviceType);
        if (!type.empty() && type.back() == '.') type.pop_back();
        std::weak_ptr<Core> weak = weak_from_this();
        // Discovery's thread: every result hops to the strand with the generation it belongs to.
        auto browse = discovery_.browse(
            type,
            [weak, g](const platform::BrowsedService& service) {
                if (auto self = weak.lock())
                    self->onStrand(
                        g, [service](Core& core, std::uint64_t generation) { core.handleFound(generation, service); });
            },
            [weak, g](const std::string& name) {
                if (auto self = weak.lock())
                    self->onStrand(g,
                                   [name](Core& core, std::uint64_t generation) { core.handleLost(generation, name); });
            },
            [weak, g](const std::string& error) {
                if (auto self = weak.lock())
                    self->onStrand(
                        g, [error](Core& core, std::uint64_t generation) { core.handleFailure(generation, error); });
            });

        std::unique_ptr<platform::ServiceBrowse> stale;
        {
            std::lock_guard lock(mutex_);
            if (generation_ == g) {
                browse_ = std::move(browse);
            } else {
                stale = std::move(browse);
            }
        }
    }

    // Any thread.
    void stop() {
        std::unique_ptr<platform::ServiceBrowse> old;
        {
            std::lock_guard lock(mutex_);
            old = std::move(browse_);
            ++generation_;
        }
    }

    void setOnPeerFound(OnPeerFound callback) {
        std::lock_guard lock(mutex_);
        onPeerFound_ = std::move(callback);
    }
    void setOnPeerDiscovered(OnPeerDiscovered callback) {
        std::lock_guard lock(mutex_);
        onPeerDiscovered_ = std::move(callback);
    }
    void setOnPeerLost(OnPeerLost callback) {
        std::lock_guard lock(mutex_);
        onPeerLost_ = std::move(callback);
    }

private:
    struct Callbacks {
        OnPeerFound found;
        OnPeerDiscovered discovered;
        OnPeerLost lost;
    };

    template <typename Work> void onStrand(std::uint64_t g, Work work) {
        boost::asio::post(strand_, [weak = weak_from_this(), g, work = std::move(work)] {
            if (auto self = weak.lock()) work(*self, g);
        });
    }

    // Strand. The callbacks when `g` is still the current generation; none otherwise.
    std::optional<Callbacks> currentCallbacks(std::uint64_t g) {
        std::lock_guard lock(mutex_);
        if (generation_ != g) return std::nullopt;
        return Callbacks{onPeerFound_, onPeerDiscovered_, onPeerLost_};
    }

    // Strand: peers seen under an older generation are forgotten.
    std::map<std::string, DiscoveredPeer>& knownFor(std::uint64_t g) {
        if (knownGeneration_ != g) {
            known_.clear();
            knownGeneration_ = g;
        }
        return known_;
    }

    // Strand.
    void handleFound(std::uint64_t g, const platform::BrowsedService& service) {
        auto callbacks = currentCallbacks(g);
        if (!callbacks) return;
        auto info = extractTXTRecord(service);
        DiscoveredPeer peer{Endpoint{service.address.empty() ? service.hostName : service.address, service.port},
                            service.name, info.role, std::move(info.nodeID), std::move(info.txt)};
        auto& known = knownFor(g);
        auto it = known.find(service.name);
        if (it == known.end()) {
            known.emplace(service.name, peer);
            announce(*callbacks, peer);
            return;
        }
        const DiscoveredPeer old = std::exchange(it->second, peer);
        if (old.endpoint != peer.endpoint) {
            if (callbacks->lost) callbacks->lost(old.endpoint);
            announce(*callbacks, peer);
        } else if (old != peer) {
            if (callbacks->discovered) callbacks->discovered(peer);
        }
    }

    // Strand.
    void handleLost(std::uint64_t g, const std::string& name) {
        auto callbacks = currentCallbacks(g);
        if (!callbacks) return;
        auto& known = knownFor(g);
        auto it = known.find(name);
        if (it == known.end()) return;
        const Endpoint endpoint = it->second.endpoint;
        known.erase(it);
        if (callbacks->lost) callbacks->lost(endpoint);
    }

    // Strand.
    void handleFailure(std::uint64_t g, const std::string& error) {
        if (!currentCallbacks(g)) return;
        diag::DiagLog::log("Browser 發現失敗: " + error);
    }

    static void announce(const Callbacks& callbacks, const DiscoveredPeer& peer) {
        if (callbacks.found) callbacks.found(peer.endpoint, peer.name);
        if (callbacks.discovered) callbacks.discovered(peer);
    }

    boost::asio::strand<boost::asio::io_context::executor_type> strand_; // "tevorin.bonjour.browser"
    platform::ServiceDiscovery& discovery_;

    std::mutex mutex_;
    std::unique_ptr<platform::ServiceBrowse> browse_;
    std::uint64_t generation_ = 0;
    OnPeerFound onPeerFound_;
    OnPeerDiscovered onPeerDiscovered_;
    OnPeerLost onPeerLost_;

    std::map<std::string, DiscoveredPeer> known_; // strand only
    std::uint64_t knownGeneration_ = 0;           // strand only
};

PeerBrowser::PeerBrowser(boost::asio::io_context& io, platform::ServiceDiscovery& discovery)
    : core_(std::make_shared<Core>(io, discovery)) {}

PeerBrowser::~PeerBrowser() {
    core_->stop();
}

void PeerBrowser::start() {
    core_->start();
}
void PeerBrowser::stop() {
    core_->stop();
}
void PeerBrowser::setOnPeerFound(OnPeerFound callback) {
    core_->setOnPeerFound(std::move(callback));
}
void PeerBrowser::setOnPeerDiscovered(OnPeerDiscovered callback) {
    core_->setOnPeerDiscovered(std::move(callback));
}
void PeerBrowser::setOnPeerLost(OnPeerLost callback) {
    core_->setOnPeerLost(std::move(callback));
}

PeerBrowser::TXTRecordInfo PeerBrowser::extractTXTRecord(const platform::BrowsedService& service) {
    TXTRecordInfo info;
    if (!service.hasTxt) return info;
    info.txt = service.txt;
    if (auto role = service.txt.find("role"); role != service.txt.end()) {
        info.role = protocol::peerNodeRoleFromRawValue(text::asciiLowercase(role->second))
                        .value_or(protocol::PeerNodeRole::student);
    }
    if (auto id = service.txt.find("id"); id != service.txt.end() && !id->second.empty()) info.nodeID = id->second;
    return info;
}

} // namespace tevorin::net
