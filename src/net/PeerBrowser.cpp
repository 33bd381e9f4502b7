/*
 * Browses the peer service type and turns discovery's found, lost and failure callbacks into peer
 * signals emitted on one strand. The PeerBrowser facade forwards to a shared Core. Each start() or
 * stop() bumps a generation under mutex_. Every discovery callback captures the generation it was
 * registered under, hops to the strand and is dropped there once the generation has moved on, so
 * results from an earlier browse never mix with a newer one. On the strand, known_ maps instance
 * names to the last DiscoveredPeer seen, and those reports are compared to decide which signals
 * fire.
 */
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
        // The previous browse is moved out under the lock and destroyed after the lock is
        // released, so its teardown never runs while mutex_ is held.
        std::unique_ptr<platform::ServiceBrowse> old;
        std::uint64_t g = 0;
        {
            std::lock_guard lock(mutex_);
            old = std::move(browse_);
            // This start's generation; all three callbacks below capture it.
            g = ++generation_;
        }
        old.reset();

        const std::string type = platform::withoutRootDot(PeerTransport::serviceType);
        // Weak, so a browse that outlives the facade does not keep the Core alive; a callback
        // arriving after the Core is gone does nothing.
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

        // browse() ran without the lock, so a stop() or newer start() may have bumped the
        // generation meanwhile; for example, start at generation 1 then stop makes 2, and the new
        // browse is discarded here.
        std::unique_ptr<platform::ServiceBrowse> stale;
        {
            std::lock_guard lock(mutex_);
            if (generation_ == g) {
                browse_ = std::move(browse);
            } else {
                // Destroyed at the end of the function, outside the lock.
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
            // Bumping the generation makes results already posted to the strand stale, so nothing
            // is reported after stop returns its browse.
            ++generation_;
        }
    }

    // Emitted on the strand.
    util::Signal<const util::HostPort&, const std::string&> onPeerFound;
    util::Signal<const DiscoveredPeer&> onPeerDiscovered;
    util::Signal<const util::HostPort&> onPeerLost;

private:
    // The handler locks the Core again on the strand and passes the captured generation to the
    // work.
    template <typename Work> void onStrand(std::uint64_t g, Work work) {
        boost::asio::post(strand_, [weak = weak_from_this(), g, work = std::move(work)] {
            if (auto self = weak.lock()) work(*self, g);
        });
    }

    // Strand. Whether `g` is still the current generation.
    bool isCurrent(std::uint64_t g) {
        std::lock_guard lock(mutex_);
        return generation_ == g;
    }

    // Strand: peers seen under an older generation are forgotten.
    std::map<std::string, DiscoveredPeer>& knownFor(std::uint64_t g) {
        // Clearing happens lazily on the first current result of a new generation: peers known
        // under generation 1 are gone once generation 2 reports anything.
        if (knownGeneration_ != g) {
            known_.clear();
            knownGeneration_ = g;
        }
        return known_;
    }

    // Strand.
    void handleFound(std::uint64_t g, const platform::BrowsedService& service) {
        if (!isCurrent(g)) return;
        auto info = extractTXTRecord(service);
        // The numeric address is preferred; an empty address falls back to the host name.
        DiscoveredPeer peer{util::HostPort{service.address.empty() ? service.hostName : service.address, service.port},
                            service.name, info.role, std::move(info.nodeID), std::move(info.txt)};
        auto& known = knownFor(g);
        auto it = known.find(service.name);
        // A new name is recorded and announced with both found and discovered.
        if (it == known.end()) {
            known.emplace(service.name, peer);
            announce(peer);
            return;
        }
        const DiscoveredPeer old = std::exchange(it->second, peer);
        // Same name at a new endpoint: the old endpoint is reported lost before the new one is
        // announced. Same endpoint with changed role, ID or TXT: only onPeerDiscovered fires. An
        // identical report fires nothing.
        if (old.endpoint != peer.endpoint) {
            onPeerLost.emit(old.endpoint);
            announce(peer);
        } else if (old != peer) {
            onPeerDiscovered.emit(peer);
        }
    }

    // Strand.
    void handleLost(std::uint64_t g, const std::string& name) {
        if (!isCurrent(g)) return;
        auto& known = knownFor(g);
        auto it = known.find(name);
        // A loss for a name never reported found is ignored, so every lost follows a found.
        if (it == known.end()) return;
        const util::HostPort endpoint = it->second.endpoint;
        known.erase(it);
        onPeerLost.emit(endpoint);
    }

    // Strand.
    void handleFailure(std::uint64_t g, const std::string& error) {
        if (!isCurrent(g)) return;
        diag::DiagLog::log("Browser 發現失敗: " + error);
    }

    void announce(const DiscoveredPeer& peer) {
        // Found fires before discovered for every announcement.
        onPeerFound.emit(peer.endpoint, peer.name);
        onPeerDiscovered.emit(peer);
    }

    boost::asio::strand<boost::asio::io_context::executor_type> strand_; // "tevorin.bonjour.browser"
    platform::ServiceDiscovery& discovery_;

    std::mutex mutex_;
    std::unique_ptr<platform::ServiceBrowse> browse_;
    std::uint64_t generation_ = 0;

    std::map<std::string, DiscoveredPeer> known_; // strand only
    std::uint64_t knownGeneration_ = 0;           // strand only
};

PeerBrowser::PeerBrowser(boost::asio::io_context& io, platform::ServiceDiscovery& discovery)
    : core_(std::make_shared<Core>(io, discovery)) {}

// Stopping bumps the generation, so already queued results are ignored.
PeerBrowser::~PeerBrowser() {
    core_->stop();
}

void PeerBrowser::start() {
    core_->start();
}
void PeerBrowser::stop() {
    core_->stop();
}
util::Signal<const util::HostPort&, const std::string&>& PeerBrowser::onPeerFound() {
    return core_->onPeerFound;
}
util::Signal<const PeerBrowser::DiscoveredPeer&>& PeerBrowser::onPeerDiscovered() {
    return core_->onPeerDiscovered;
}
util::Signal<const util::HostPort&>& PeerBrowser::onPeerLost() {
    return core_->onPeerLost;
}

PeerBrowser::TXTRecordInfo PeerBrowser::extractTXTRecord(const platform::BrowsedService& service) {
    TXTRecordInfo info;
    if (!service.hasTxt) return info;
    info.txt = service.txt;
    // The value is lowercased before parsing, so role values differing only in case parse alike;
    // an unparsable value falls back to student.
    if (auto role = service.txt.find("role"); role != service.txt.end()) {
        info.role = protocol::peerNodeRoleFromRawValue(text::asciiLowercase(role->second))
                        .value_or(protocol::PeerNodeRole::student);
    }
    if (auto id = service.txt.find("id"); id != service.txt.end() && !id->second.empty()) info.nodeID = id->second;
    return info;
}

} // namespace tevorin::net
