#include "net/PeerAdvertiser.hpp"

#include "diag/DiagLog.hpp"
#include "net/PeerTransport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

namespace tevorin::net {

namespace {

class PeerAdvertiserCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "PeerAdvertiser"; }
    std::string message(int value) const override {
        switch (static_cast<PeerAdvertiserError>(value)) {
        case PeerAdvertiserError::invalidPort:
            return "invalid port";
        }
        return "unknown PeerAdvertiser error";
    }
};

// Errors that say the machine or this process is short of something for a moment (descriptors,
// buffers, memory), or that one client went away or was filtered: the listener itself is fine.
bool isTransientAcceptError(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPERM:
        return true;
    default:
        return false;
    }
}

std::string failureLine(std::uint16_t port, const std::string& error) {
    return "Advertiser 監聽失敗 (port=" + std::to_string(port) + "): " + error;
}

} // namespace

const std::error_category& peerAdvertiserCategory() {
    static const PeerAdvertiserCategory category;
    return category;
}

std::error_code make_error_code(PeerAdvertiserError error) {
    return {static_cast<int>(error), peerAdvertiserCategory()};
}

// The shared state behind the facade, so queued handlers can hold it weakly.
// Thread-safety: mutex_ guards listener_, generation_, role_ and nodeID_; a Listener's publication
// is touched only on strand_ once the listener has been handed to it, its acceptor only under its
// acceptorMutex (so start() and stop() can close it at once from any thread).
class PeerAdvertiser::Core : public std::enable_shared_from_this<Core> {
public:
    Core(boost::asio::io_context& io, platform::ServiceDiscovery& discovery, std::string serviceName,
         std::optional<std::uint16_t> preferredPort, protocol::PeerNodeRole role, std::string nodeID)
        : io_(io), strand_(boost::asio::make_strand(io)), discovery_(discovery), serviceName_(std::move(serviceName)),
          preferredPort_(preferredPort), role_(role), nodeID_(std::move(nodeID)) {}

    // Before the first start().
    void listenOn(std::shared_ptr<const util::UniqueFd> socket) { handedOver_ = std::move(socket); }

    // Any thread.
    std::error_code start(OnConnection onConnection) {
        std::shared_ptr<Listener> old;
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(mutex_);
            old = std::move(listener_);
            generation = ++generation_;
        }
        // The old listener lets go of its port before the new one binds, so a fixed preferred
        // port is taken again instead of falling back to a system-chosen one.
        cancel(std::move(old));
        const std::uint16_t port = preferredPort_.value_or(0);
        return startListener(port, port != 0, generation, std::move(onConnection));
    }

    // Any thread.
    void updateRole(protocol::PeerNodeRole role, std::string nodeID) {
        std::lock_guard lock(mutex_);
        role_ = role;
        nodeID_ = std::move(nodeID);
        // Posted under the lock so the strand applies TXT records in the order they were set.
        if (listener_) postAdvertise(listener_, txtRecord(role_, nodeID_), false);
    }

    // Any thread.
    void stop() {
        std::shared_ptr<Listener> old;
        {
            std::lock_guard lock(mutex_);
            old = std::move(listener_);
            ++generation_;
        }
        cancel(std::move(old));
    }

    std::optional<std::uint16_t> actualPort() const {
        std::lock_guard lock(mutex_);
        if (!listener_ || listener_->boundPort == 0) return std::nullopt;
        return listener_->boundPort;
    }

private:
    struct Listener {
        Listener(boost::asio::strand<boost::asio::io_context::executor_type> strand, std::uint16_t port, bool fallback,
                 std::uint64_t g, OnConnection callback)
            : acceptor(strand), pause(std::move(strand)), requestedPort(port), allowFallback(fallback), generation(g),
              onConnection(std::move(callback)) {}
        boost::asio::ip::tcp::acceptor acceptor;
        boost::asio::steady_timer pause; // strand only: the wait after a transient accept error
        const std::uint16_t requestedPort;
        const bool allowFallback;
        const std::uint64_t generation;
        const OnConnection onConnection;
        std::uint16_t boundPort = 0; // set before the listener is shared, constant afterwards
        // Once shared, the acceptor is used only under this mutex; `closed` says it is gone.
        std::mutex acceptorMutex;
        bool closed = false;
        // Strand only:
        std::unique_ptr<platform::ServicePublication> publication;
        bool cancelled = false;
        bool pauseLogged = false; // one line per run of transient errors
    };

    // Opens a dual-stack socket (IPv4 when the machine has no IPv6) with address reuse, as the
    // transport's listening parameters ask. Errors here are creation errors, returned to start().
    static boost::system::error_code open(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::endpoint& any,
                                          std::uint16_t port) {
        namespace ip = boost::asio::ip;
        boost::system::error_code ec;
        acceptor.open(ip::tcp::v6(), ec);
        if (!ec) acceptor.set_option(ip::v6_only(false), ec);
        if (!ec) {
            any = ip::tcp::endpoint(ip::address_v6::any(), port);
        } else {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            ec.clear();
            acceptor.open(ip::tcp::v4(), ec);
            if (ec) return ec;
            any = ip::tcp::endpoint(ip::address_v4::any(), port);
        }
        acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
        return ec;
    }

    // A duplicate of the handed-over socket, which stays open for the next start().
    static boost::system::error_code adopt(boost::asio::ip::tcp::acceptor& acceptor, int socket) {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return {errno, boost::system::system_category()};
        const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return {errno, boost::system::system_category()};
        boost::system::error_code ec;
        acceptor.assign(address.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), copy,
                        ec);
        if (ec) ::close(copy);
        return ec;
    }

    // Any thread, never under mutex_. `onConnection` of the start() that owns generation `g`.
    std::error_code startListener(std::uint16_t port, bool allowFallback, std::uint64_t g, OnConnection onConnection) {
        auto listener = std::make_shared<Listener>(strand_, port, allowFallback, g, std::move(onConnection));
        boost::system::error_code ec;
        if (handedOver_) {
            if (auto error = adopt(listener->acceptor, handedOver_->get())) return error;
        } else {
            boost::asio::ip::tcp::endpoint any;
            if (auto error = open(listener->acceptor, any, port)) return error;
            listener->acceptor.bind(any, ec);
            if (!ec) listener->acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
        }
        boost::asio::ip::tcp::endpoint bound;
        if (!ec) bound = listener->acceptor.local_endpoint(ec);
        if (ec) {
            diag::DiagLog::log(failureLine(port, ec.message()));
            boost::system::error_code ignored;
            listener->acceptor.close(ignored);
            bool retry = false;
            {
                std::lock_guard lock(mutex_);
                retry = allowFallback && generation_ == g;
            }
            if (retry) fallBack(g, listener->onConnection);
            return {};
        }
        if (bound.port() == 0) return Error::invalidPort;
        listener->boundPort = bound.port();

        std::lock_guard lock(mutex_);
        // A newer start() or a stop() came in between: this listener never becomes current.
        if (generation_ != g) return {};
        listener_ = listener;
        postAdvertise(listener, txtRecord(role_, nodeID_), true);
        return {};
    }

    void fallBack(std::uint64_t g, const OnConnection& onConnection) {
        diag::DiagLog::log("Advertiser 預設埠佔用，自動切換動態埠重試");
        // The second attempt has no fallback of its own; a creation error there is dropped, and
        // the node stays unreachable until the next start().
        (void)startListener(0, false, g, onConnection);
    }

    // Called with mutex_ held; posting never runs the task inline.
    void postAdvertise(const std::shared_ptr<Listener>& listener, platform::TxtRecord txt, bool thenAccept) {
        boost::asio::post(strand_, [weak = weak_from_this(), listener, txt = std::move(txt), thenAccept] {
            auto self = weak.lock();
            if (!self) return;
            self->advertise(listener, txt);
            if (thenAccept) self->acceptNext(listener);
        });
    }

    // Strand.
    void advertise(const std::shared_ptr<Listener>& listener, const platform::TxtRecord& txt) {
        if (listener->cancelled) return;
        if (listener->publication) {
            listener->publication->updateTxt(txt);
            return;
        }
        platform::ServiceRecord record{serviceName_, platform::withoutRootDot(PeerTransport::serviceType),
                                       listener->boundPort, txt};
        std::weak_ptr<Core> weak = weak_from_this();
        std::weak_ptr<Listener> weakListener = listener;
        listener->publication = discovery_.publish(record, [weak, weakListener](const std::string& error) {
            // Discovery's thread. Publishing is separate from listening: the socket stays up, so
            // a teacher given the address still reaches the node.
            auto self = weak.lock();
            auto l = weakListener.lock();
            if (!self || !l) return;
            {
                std::lock_guard lock(self->mutex_);
                if (self->listener_ != l) return;
            }
            diag::DiagLog::log("Advertiser 服務發佈失敗 (port=" + std::to_string(l->boundPort) + "): " + error);
        });
    }

    // Strand.
    void acceptNext(const std::shared_ptr<Listener>& listener) {
        if (listener->cancelled) return;
        std::weak_ptr<Core> weak = weak_from_this();
        std::weak_ptr<Listener> weakListener = listener;
        std::lock_guard lock(listener->acceptorMutex);
        // Closed by start() or stop() before the strand heard of it: nothing to wait for.
        if (listener->closed) return;
        // The socket gets the plain io_context executor: its PeerConnection brings its own strands.
        // The handler runs on the acceptor's executor, strand_; initiating never runs it inline.
        listener->acceptor.async_accept(
            boost::asio::any_io_executor(io_.get_executor()),
            [weak, weakListener](const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket) {
                auto self = weak.lock();
                auto l = weakListener.lock();
                if (!self || !l) {
                    closeQuietly(socket);
                    return;
                }
                self->onAccepted(l, ec, std::move(socket));
            });
    }

    // Strand.
    void onAccepted(const std::shared_ptr<Listener>& listener, const boost::system::error_code& ec,
                    boost::asio::ip::tcp::socket socket) {
        if (ec == boost::asio::error::operation_aborted || listener->cancelled) {
            closeQuietly(socket);
            return;
        }
        if (ec == boost::asio::error::connection_aborted) {
            // A client gave up between its handshake and our accept: not a listener failure.
            acceptNext(listener);
            return;
        }
        if (isTransientAcceptError(ec)) {
            pauseAccepting(listener, ec);
            return;
        }
        if (ec) {
            onListenerFailed(listener, ec);
            return;
        }
        bool current = false;
        {
            std::lock_guard lock(mutex_);
            current = generation_ == listener->generation && listener_ == listener;
        }
        if (!current) {
            // Accepted by a listener that a newer start() or a stop() replaced.
            closeQuietly(socket);
            return;
        }
        listener->pauseLogged = false;
        acceptNext(listener);
        listener->onConnection(std::move(socket));
    }

    // Strand. Retrying at once would spin on the same error; the pause lets links close first.
    void pauseAccepting(const std::shared_ptr<Listener>& listener, const boost::system::error_code& ec) {
        if (!std::exchange(listener->pauseLogged, true)) {
            diag::DiagLog::log("Advertiser 暫停接受連線 (port=" + std::to_string(listener->boundPort) +
                               "): " + ec.message());
        }
        listener->pause.expires_after(kAcceptPause);
        listener->pause.async_wait([weak = weak_from_this(), weakListener = std::weak_ptr<Listener>(listener)](
                                       const boost::system::error_code& error) {
            auto self = weak.lock();
            auto l = weakListener.lock();
            if (error || !self || !l) return;
            self->acceptNext(l);
        });
    }

    // Strand: the running listener failed (accept error).
    void onListenerFailed(const std::shared_ptr<Listener>& listener, const boost::system::error_code& ec) {
        diag::DiagLog::log(failureLine(listener->requestedPort, ec.message()));
        cancelNow(*listener);
        bool retry = false;
        {
            std::lock_guard lock(mutex_);
            const bool current = listener_ == listener;
            retry = current && generation_ == listener->generation && listener->allowFallback;
            if (current) listener_.reset();
        }
        if (retry) fallBack(listener->generation, listener->onConnection);
    }

    // Any thread, never under mutex_: the port is free when this returns; the publication,
    // which belongs to the strand, is withdrawn there.
    void cancel(std::shared_ptr<Listener> listener) {
        if (!listener) return;
        closeAcceptor(*listener);
        boost::asio::post(strand_, [listener = std::move(listener)] { cancelNow(*listener); });
    }

    // Strand.
    static void cancelNow(Listener& listener) {
        listener.cancelled = true;
        listener.pause.cancel();
        listener.publication.reset();
        closeAcceptor(listener);
    }

    // Any thread. A pending accept ends with operation_aborted on the strand.
    static void closeAcceptor(Listener& listener) {
        std::lock_guard lock(listener.acceptorMutex);
        listener.closed = true;
        boost::system::error_code ignored;
        listener.acceptor.close(ignored);
    }

    static void closeQuietly(boost::asio::ip::tcp::socket& socket) {
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    static constexpr std::chrono::milliseconds kAcceptPause{100};

    boost::asio::io_context& io_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_; // "tevorin.bonjour.advertiser"
    platform::ServiceDiscovery& discovery_;
    const std::string serviceName_;
    const std::optional<std::uint16_t> preferredPort_;
    std::shared_ptr<const util::UniqueFd> handedOver_; // set before the first start, then only read

    mutable std::mutex mutex_;
    std::shared_ptr<Listener> listener_;
    std::uint64_t generation_ = 0;
    protocol::PeerNodeRole role_;
    std::string nodeID_;
};

PeerAdvertiser::PeerAdvertiser(boost::asio::io_context& io, platform::ServiceDiscovery& discovery,
                               std::string serviceName, std::optional<std::uint16_t> preferredPort,
                               protocol::PeerNodeRole role, std::string nodeID)
    : core_(std::make_shared<Core>(io, discovery, std::move(serviceName), preferredPort, role, std::move(nodeID))) {}

PeerAdvertiser::PeerAdvertiser(boost::asio::io_context& io, platform::ServiceDiscovery& discovery,
                               std::string serviceName, protocol::PeerNodeRole role, std::string nodeID)
    : PeerAdvertiser(io, discovery, std::move(serviceName), PeerTransport::defaultPort, role, std::move(nodeID)) {}

PeerAdvertiser::~PeerAdvertiser() {
    core_->stop();
}

void PeerAdvertiser::listenOn(std::shared_ptr<const util::UniqueFd> socket) {
    core_->listenOn(std::move(socket));
}

std::error_code PeerAdvertiser::start(OnConnection onConnection) {
    return core_->start(std::move(onConnection));
}

void PeerAdvertiser::updateRole(protocol::PeerNodeRole role, std::string nodeID) {
    core_->updateRole(role, std::move(nodeID));
}

void PeerAdvertiser::stop() {
    core_->stop();
}

std::optional<std::uint16_t> PeerAdvertiser::actualPort() const {
    return core_->actualPort();
}

platform::TxtRecord PeerAdvertiser::txtRecord(protocol::PeerNodeRole role, const std::string& nodeID) {
    platform::TxtRecord txt{{"role", std::string(protocol::rawValue(role))}};
    if (!nodeID.empty()) txt.emplace("id", nodeID);
    return txt;
}

} // namespace tevorin::net
