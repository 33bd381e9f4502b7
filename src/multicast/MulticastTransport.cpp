/*
 * Carries whole messages over one IPv4 multicast group in both directions. On the send side,
 * send() admits a message under a pending-count limit and posts it to the environment's serial
 * send queue. There performSend frames it with ChunkFramer, brackets chunked messages with tag
 * datagrams when a key is set, and records them so repair() can replay their chunks on the same
 * queue. On the receive side, startReceiver joins the group and starts a detached thread running
 * receiveLoop, which filters by sender and tag, reassembles, and hands whole messages to onData.
 * Generation counters let stop() and restarts void queued work and outdated threads, and a wake
 * pipe plus socket shutdown unblock the receive thread.
 */
#include "multicast/MulticastTransport.hpp"

#include "diag/DiagLog.hpp"
#include "multicast/ChunkReassembler.hpp"
#include "multicast/MulticastGroup.hpp"
#include "multicast/RepairingReassembler.hpp"
#include "net/FzhvView.hpp"
#include "net/Fzt2View.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <span>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tevorin::multicast {

// Per-start state of one receive thread, shared through a shared_ptr so it outlives whichever side
// finishes last. Settings are copied in at start, so later set* calls only affect the next start.
// The two counters are written by the thread and read by unauthenticatedMessages() and
// foreignDatagrams().
struct MulticastTransport::ReceiverContext {
    std::uint64_t generation = 0;
    std::optional<std::uint32_t> allowedSource;
    OnRepair onRepair;
    std::optional<MessageKey> key;
    std::atomic<std::uint64_t> untagged{0};
    std::atomic<std::uint64_t> foreign{0};
    int fd = -1;
    int wakeReadFD = -1;
    std::mutex fdLock;
    bool fdClosed = false; // guarded by fdLock

    // The completion group: stop() waits here for the thread to leave.
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;

    // Closing is idempotent under fdLock, so the thread's exit and a failed start cannot close the
    // descriptors twice, and stop() can test fdClosed before shutting the socket down.
    void closeDescriptors() {
        std::lock_guard lock(fdLock);
        if (fdClosed) return;
        ::close(fd);
        ::close(wakeReadFD);
        fdClosed = true;
    }
    void leave() {
        {
            std::lock_guard lock(doneLock);
            done = true;
        }
        doneSignal.notify_all();
    }
    // The wait is bounded: if the thread is still inside a callback past the limit, stop() returns
    // anyway and the thread finishes on its own, keeping its context alive.
    void waitDone(std::chrono::milliseconds limit) {
        std::unique_lock lock(doneLock);
        doneSignal.wait_for(lock, limit, [this] { return done; });
    }
};

namespace {

// stop() from inside onData must not wait for the thread it runs on.
thread_local const void* currentReceiveContext = nullptr;

constexpr std::chrono::milliseconds kStopWait{300};
// Buffer sizes are tried largest first; requestBuffer stops at the first size the kernel accepts.
constexpr int kSendBufferSizes[] = {2'097'152, 1'048'576, 524'288};
constexpr int kReceiveBufferSizes[] = {4'194'304, 2'097'152, 786'432};

// Random source for the framer: OpenSSL's generator, falling back to std::random_device if
// RAND_bytes fails.
std::uint32_t secureRandom32() {
    std::uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) value = std::random_device{}();
    return value;
}

std::optional<std::uint32_t> parseIPv4(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    // Returned in network byte order, as sockaddr_in and ip_mreq expect it.
    return address.s_addr;
}

bool isUnusableAddress(std::uint32_t networkOrder) {
    const std::uint32_t host = ntohl(networkOrder);
    return host == 0 || host == 0xFFFFFFFFu || (host & 0xFFFF0000u) == 0xA9FE0000u; // 169.254/16
}

// The privileged variant lifts the system's ceiling where we may; otherwise the kernel clamps.
void requestBuffer(int fd, int forceOption, int option, std::span<const int> sizes) {
    // For each size the forcing option is tried before the plain one; both failing moves to the
    // next smaller size, and if every size fails the socket keeps its default buffer.
    for (const int size : sizes) {
        if (setsockopt(fd, SOL_SOCKET, forceOption, &size, sizeof size) == 0) return;
        if (setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) == 0) return;
    }
}

template <typename T> bool setOption(int fd, int level, int name, T value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

} // namespace

// Always held in a shared_ptr, because queued sends and the receive thread hold weak_from_this()
// and must see it expire.
std::shared_ptr<MulticastTransport> MulticastTransport::create(Environment environment) {
    return std::shared_ptr<MulticastTransport>(new MulticastTransport(std::move(environment)));
}

MulticastTransport::MulticastTransport(Environment environment)
    : environment_(std::move(environment)),
      framer_(environment_.random ? environment_.random : ChunkFramer::RandomSource(secureRandom32)) {}

MulticastTransport::~MulticastTransport() {
    stop();
}

std::string MulticastTransport::group() const {
    // Without a preference store the built-in default group is used.
    if (!environment_.preferences) return kDefaultMulticastGroup;
    return configuredMulticastGroup(*environment_.preferences);
}

// --- sender -----------------------------------------------------------------------------------

int MulticastTransport::makeSender(std::uint32_t ifaceAddr, int ttl) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -1;
    setOption<unsigned char>(fd, IPPROTO_IP, IP_MULTICAST_TTL, static_cast<unsigned char>(ttl));
    // Loopback is on, so a receiver on the sending host also hears the stream.
    setOption<unsigned char>(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
    requestBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, kSendBufferSizes);
    // With an interface chosen, outgoing multicast leaves through it and the socket is bound to
    // that address; a failed bind is ignored, leaving the system to pick the source.
    if (ifaceAddr != 0) {
        in_addr iface{ifaceAddr};
        setOption(fd, IPPROTO_IP, IP_MULTICAST_IF, iface);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = ifaceAddr;
        (void)bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }
    return fd;
}

void MulticastTransport::startSender(std::uint16_t port, std::optional<std::string> group,
                                     std::optional<std::string> ifaceIP) {
    // stop() runs first, so a restart also ends the receiver and posts the close of the previous
    // send socket.
    stop();
    const auto groupAddr = parseIPv4(group ? *group : this->group());
    std::lock_guard lock(sendLock_);
    // A new generation makes every send and repair still queued for the old socket return without
    // sending.
    ++sendGeneration_;
    pendingSendCount_ = 0;
    framer_.restart();
    // TTL 1 keeps the stream on the local subnet; an unparseable group leaves sendFD_ at -1, so
    // send() refuses everything until the next start.
    sendFD_ = groupAddr ? makeSender(resolveLANInterfaceAddr(ifaceIP), 1) : -1;
    if (sendFD_ < 0) diag::DiagLog::log("組播發送端建立失敗（埠 " + std::to_string(port) + "）");
    sendGroupAddr_ = groupAddr.value_or(0);
    sendPort_ = port;
}

// Keyframes, audio and any other non-video message may fill the total pending limit, while other
// video frames are held to maxPendingVideoSends, so under backlog delta frames are refused first.
bool MulticastTransport::isKeyframe(util::ByteView message) {
    if (net::FzhvView::isFzhv(message)) return net::FzhvView::isKeyframePacket(message);
    // A tiered wrapper is judged by the frame it carries.
    if (auto tiered = net::Fzt2View::parse(message)) return net::FzhvView::isKeyframePacket(tiered->inner);
    return true; // audio and everything else share the larger limit
}

void MulticastTransport::send(util::Bytes message) {
    if (message.empty()) return;
    const int limit = isKeyframe(message) ? maxPendingTotalSends : maxPendingVideoSends;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(sendLock_);
        // Refused when no sender is running or the queue already holds the limit; the count drops
        // again as performSend takes each message.
        if (sendFD_ < 0 || pendingSendCount_ >= limit) {
            stats_.messagesRefused.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        ++pendingSendCount_;
        generation = sendGeneration_;
    }
    stats_.messagesAdmitted.fetch_add(1, std::memory_order_relaxed);
    // The closure holds only a weak reference, so sends still queued when the transport is
    // destroyed do nothing.
    environment_.sendQueue->post([weak = weak_from_this(), generation, message = std::move(message)]() mutable {
        if (auto self = weak.lock()) self->performSend(std::move(message), generation);
    });
}

void MulticastTransport::performSend(util::Bytes message, std::uint64_t generation) {
    int fd = -1;
    bool keep = false;
    std::shared_ptr<const MessageAuthenticator> authenticator;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    {
        std::lock_guard lock(sendLock_);
        // Decremented before the generation check and clamped at zero, because stop() and
        // startSender reset the count while posts from the old generation are still queued.
        pendingSendCount_ = std::max(0, pendingSendCount_ - 1);
        if (generation != sendGeneration_ || sendFD_ < 0) return;
        fd = sendFD_; // stays open: stop() closes it on this queue, after us
        keep = keepForRepair_;
        authenticator = sendAuthenticator_;
        target.sin_port = htons(sendPort_);
        target.sin_addr.s_addr = sendGroupAddr_;
    }
    // With a key every message is chunked, since the tag is tied to a message ID.
    auto framing = ChunkFramer::chooseFraming(message);
    if (authenticator && framing == ChunkFramer::Framing::raw) framing = ChunkFramer::Framing::chunked;
    const bool raw = framing == ChunkFramer::Framing::raw;
    // The send queue is serial: the ID framing takes is this one.
    const std::uint32_t id = framer_.nextMessageID();
    // The tag goes ahead of the message and once more after it: a receiver needs it to take the message.
    util::Bytes tag;
    if (authenticator && framing == ChunkFramer::Framing::chunked) {
        tag = authenticator->tagDatagram(id, message);
        sendDatagram(fd, target, tag, false);
    }
    // Pauses between datagrams are slept on the queue thread, which paces the whole queue.
    framer_.frame(
        message, [&](util::ByteView datagram) { sendDatagram(fd, target, datagram, raw); },
        [](std::chrono::microseconds pause) { std::this_thread::sleep_for(pause); }, authenticator != nullptr);
    if (!tag.empty()) sendDatagram(fd, target, tag, false);
    // Only chunked messages are kept, and only while keepForRepair is on; history is used only on
    // the serial queue, so it is touched without sendLock_.
    if (!keep || framing != ChunkFramer::Framing::chunked) return;
    // The first kept message of a new generation clears the previous stream's history, so a repair
    // never resends an earlier stream's message.
    if (historyGeneration_ != generation) {
        history_.clear();
        historyGeneration_ = generation;
    }
    history_.record(id, std::move(message));
}

void MulticastTransport::keepForRepair(bool keep) {
    std::lock_guard lock(sendLock_);
    keepForRepair_ = keep;
}

void MulticastTransport::repair(RepairRequest request) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(sendLock_);
        // Repair requests are dropped at once when no sender runs or messages are not being kept.
        if (sendFD_ < 0 || !keepForRepair_) return;
        generation = sendGeneration_;
    }
    environment_.sendQueue->post([weak = weak_from_this(), generation, request = std::move(request)] {
        if (auto self = weak.lock()) self->performRepair(request, generation);
    });
}

void MulticastTransport::performRepair(const RepairRequest& request, std::uint64_t generation) {
    int fd = -1;
    std::shared_ptr<const MessageAuthenticator> authenticator;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    {
        std::lock_guard lock(sendLock_);
        if (generation != sendGeneration_ || sendFD_ < 0) return;
        fd = sendFD_;
        authenticator = sendAuthenticator_;
        target.sin_port = htons(sendPort_);
        target.sin_addr.s_addr = sendGroupAddr_;
    }
    // History from another generation means nothing has been recorded for this stream yet.
    if (historyGeneration_ != generation) return;
    const auto resend = history_.take(request, std::chrono::steady_clock::now());
    // No recorded message, or no chunks left to resend, ends the repair quietly.
    if (!resend || resend->chunks.empty()) return;
    // The tag too: a receiver that lacks the message may lack its tag.
    if (authenticator) sendDatagram(fd, target, authenticator->tagDatagram(request.messageID, *resend->message), false);
    ChunkFramer::resendChunks(*resend->message, request.messageID, resend->chunks, [&](util::ByteView datagram) {
        stats_.chunksResent.fetch_add(1, std::memory_order_relaxed);
        sendDatagram(fd, target, datagram, false);
    });
}

void MulticastTransport::sendDatagram(int fd, const sockaddr_in& target, util::ByteView datagram, bool raw) {
    // The optional gate can veto single datagrams; vetoed ones are counted as gated, not sent.
    if (environment_.gate && !environment_.gate(datagram)) {
        stats_.datagramsGated.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const auto sent =
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (sent < 0) {
        stats_.sendErrors.fetch_add(1, std::memory_order_relaxed);
        // Send errors are always counted, but only raw-framed datagrams also write a log line.
        if (raw) {
            diag::DiagLog::log("組播發送失敗: errno=" + std::to_string(errno) +
                               " size=" + std::to_string(datagram.size()));
        }
        return;
    }
    stats_.datagramsSent.fetch_add(1, std::memory_order_relaxed);
    stats_.bytesSent.fetch_add(datagram.size(), std::memory_order_relaxed);
}

MulticastTransport::SenderStats MulticastTransport::senderStats() const {
    return SenderStats{stats_.messagesAdmitted.load(), stats_.messagesRefused.load(), stats_.datagramsSent.load(),
                       stats_.bytesSent.load(),        stats_.datagramsGated.load(),  stats_.sendErrors.load(),
                       stats_.chunksResent.load()};
}

// --- receiver ---------------------------------------------------------------------------------

int MulticastTransport::makeReceiver(const std::string& group, std::uint16_t port, std::uint32_t ifaceAddr,
                                     std::optional<std::uint32_t> source) {
    // An unparseable group still creates and binds the socket, then fails at the membership step
    // below.
    const auto groupAddr = parseIPv4(group);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -1;
    // Address and port reuse let several receivers on one host bind the same port.
    setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    setOption(fd, SOL_SOCKET, SO_REUSEPORT, 1);
    requestBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, kReceiveBufferSizes);
    // Linux otherwise hands a wildcard-bound socket every group any socket on the host joined.
    setOption(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // Bound to the wildcard address on the port; which group arrives is decided by the membership,
    // not the bind.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    // Source-specific where the network allows it, so a classmate's datagrams need not even reach
    // the host; the receive loop checks the sender in any case.
    if (groupAddr && source) {
        ip_mreq_source sourceMembership{};
        sourceMembership.imr_multiaddr.s_addr = *groupAddr;
        sourceMembership.imr_interface.s_addr = ifaceAddr;
        sourceMembership.imr_sourceaddr.s_addr = *source;
        // A failed source-specific join falls through to an ordinary group join.
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &sourceMembership, sizeof sourceMembership) == 0)
            return fd;
    }
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = groupAddr.value_or(0);
    membership.imr_interface.s_addr = ifaceAddr;
    if (!groupAddr || setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        const int error = groupAddr ? errno : EINVAL;
        diag::DiagLog::log("組播加入群組失敗 (" + group + ":" + std::to_string(port) +
                           "): errno=" + std::to_string(error));
        ::close(fd);
        return -1;
    }
    return fd;
}

void MulticastTransport::startReceiver(std::uint16_t port, std::optional<std::string> ifaceIP, OnData onData) {
    // lifecycleLock_ serializes whole starts; recvLock_ is taken only around shared fields, not
    // around socket setup.
    std::lock_guard lifecycle(lifecycleLock_);
    stop();
    const auto ifaceAddr = resolveLANInterfaceAddr(ifaceIP);
    std::optional<std::uint32_t> source;
    {
        std::lock_guard lock(recvLock_);
        // Copied under the lock because setAllowedSource may run on another thread.
        source = allowedSource_;
    }
    const int fd = makeReceiver(group(), port, ifaceAddr, source);
    if (fd < 0) {
        diag::DiagLog::log("組播接收啟動失敗（埠 " + std::to_string(port) + "）");
        return;
    }
    // Which interface was joined: a wrong choice is otherwise silent.
    diag::DiagLog::log("組播接收已加入 " + group() + ":" + std::to_string(port) + "（介面 " +
                       describeInterface(ifaceAddr) + "）");
    int wake[2];
    // The read end is polled by the thread; closing the write end in stop() raises a hang-up there
    // and ends the loop.
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        ::close(fd);
        return;
    }
    auto context = std::make_shared<ReceiverContext>();
    context->fd = fd;
    context->wakeReadFD = wake[0];
    std::lock_guard lock(recvLock_);
    // The generation identifies this start: isCurrent compares against it, so a thread from an
    // earlier start stops delivering once a newer start bumps recvGeneration_ or stop() clears
    // recvRunning_.
    context->generation = ++recvGeneration_;
    context->allowedSource = allowedSource_;
    context->onRepair = onRepair_;
    context->key = recvKey_;
    recvContext_ = context;
    recvWakeWriteFD_ = wake[1];
    onData_ = std::move(onData);
    recvRunning_ = true;
    try {
        // The thread holds only a weak reference to the transport and a shared one to its context.
        std::thread thread(&MulticastTransport::receiveLoop, weak_from_this(), context);
        const std::string name = "Multicast." + std::to_string(port); // the kernel keeps 15 bytes
        pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
        thread.detach();
    } catch (const std::system_error&) {
        recvRunning_ = false;
        onData_ = nullptr;
        recvContext_.reset();
        ::close(std::exchange(recvWakeWriteFD_, -1));
        context->closeDescriptors();
        diag::DiagLog::log("組播接收啟動失敗（埠 " + std::to_string(port) + "）");
    }
}

// False once stop() ran or a newer start replaced this context; when asked, it copies onData under
// the same lock, so the callback then runs without recvLock_ held.
bool MulticastTransport::isCurrent(const ReceiverContext& context, OnData* onData) const {
    std::lock_guard lock(recvLock_);
    if (!recvRunning_ || recvGeneration_ != context.generation) return false;
    if (onData != nullptr) *onData = onData_;
    return true;
}

void MulticastTransport::receiveLoop(std::weak_ptr<MulticastTransport> weak, std::shared_ptr<ReceiverContext> context) {
    // Marks this thread so a stop() called from inside onData skips waiting for itself.
    currentReceiveContext = context.get();
    util::Bytes buffer(receiveBufferSize);
    ChunkReassembler reassembler;
    std::optional<RepairingReassembler> repairing;
    // The repairing reassembler is used only when a repair handler was set at start; otherwise the
    // plain one delivers in completion order.
    if (context->onRepair) repairing.emplace();
    std::optional<MessageAuthenticator> authenticator;
    if (context->key) authenticator.emplace(*context->key);
    // A failed verification is counted as an unauthenticated message.
    const auto authentic = [&](std::uint32_t id, util::ByteView message) {
        if (authenticator->verify(id, message)) return true;
        context->untagged.fetch_add(1, std::memory_order_relaxed);
        return false;
    };
    if (repairing && authenticator) repairing->setAcceptance(authentic);
    // Only a message whose tag verifies may move what counts as delivered.
    if (authenticator) reassembler.setHoldOlder(true);
    std::vector<util::Bytes> messages;
    std::chrono::steady_clock::time_point foreignLoggedAt{};
    pollfd watched[2] = {{context->fd, POLLIN, 0}, {context->wakeReadFD, POLLIN, 0}};
    const auto stillCurrent = [&](OnData* onData) {
        auto self = weak.lock();
        return self && self->isCurrent(*context, onData);
    };
    // Repairs asked for and messages now in order go out; false once the receiver is no longer current.
    const auto handOut = [&]() {
        if (repairing) {
            auto requests = repairing->takeRepairRequests();
            auto lost = repairing->takeLostMessages();
            // onRepair runs on this thread with no lock held.
            if (!requests.empty() || !lost.empty()) context->onRepair(std::move(requests), std::move(lost));
        }
        if (messages.empty()) return true;
        OnData onData;
        // Collected messages are dropped, not delivered, when the receiver was stopped or replaced
        // meanwhile.
        if (!stillCurrent(&onData)) return false;
        for (auto& message : messages)
            if (onData) onData(std::move(message));
        messages.clear();
        return true;
    };
    while (stillCurrent(nullptr)) {
        // Without a repair deadline poll waits indefinitely; with one it wakes when it falls due,
        // rounded up to whole milliseconds, and a deadline already past gives 0.
        int timeout = -1;
        if (const auto deadline = repairing ? repairing->nextDeadline() : std::nullopt) {
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
        }
        const int ready = poll(watched, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            // A timeout only happens with a finite timeout, which only a repairing reassembler
            // sets, so repairing is engaged here.
            messages = repairing->poll(std::chrono::steady_clock::now());
            if (!handOut()) break;
            continue;
        }
        // Any event on the wake pipe means stop() closed its write end.
        if ((watched[1].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0) break;
        // A socket shut down by stop(), or any socket error, ends the loop.
        if ((watched[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
        if ((watched[0].revents & POLLIN) == 0) continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        const auto received =
            ::recvfrom(context->fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        // Another host's datagrams never reach the reassembler: counted, and told once a minute.
        if (context->allowedSource && from.sin_addr.s_addr != *context->allowedSource) {
            const auto foreign = ++context->foreign;
            const auto now = std::chrono::steady_clock::now();
            if (foreign == 1 || now - foreignLoggedAt >= std::chrono::minutes(1)) {
                foreignLoggedAt = now;
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                diag::DiagLog::log("組播資料來自非教師位址，已丟棄（最近一個來自 " + std::string(text) + "，共 " +
                                   std::to_string(foreign) + " 個）");
            }
            continue;
        }
        // An empty datagram is just one more thing anyone on the LAN can send: skip it, keep going.
        if (received == 0) continue;
        const util::ByteView datagram(buffer.data(), static_cast<std::size_t>(received));
        if (authenticator) {
            // A tag datagram is noted for later verification and is not itself a message.
            if (authenticator->note(datagram)) continue;
            // A keyed stream is chunked throughout: anything else is not the teacher's.
            if (!ChunkReassembler::isFramed(datagram)) {
                context->untagged.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
        }
        if (repairing) {
            const auto now = std::chrono::steady_clock::now();
            // ingest returns the messages now in order; repair requests and lost IDs are collected
            // later by handOut.
            messages = repairing->ingest(datagram, now);
            // A steady stream never lets poll() time out: what is due is done here too.
            if (const auto deadline = repairing->nextDeadline(); deadline && *deadline <= now) {
                for (auto& message : repairing->poll(now))
                    messages.push_back(std::move(message));
            }
        } else if (auto message = reassembler.ingest(datagram)) {
            // With a key, delivery needs the completed message's ID and a matching noted tag; only
            // then is the ID marked delivered, which matters because older messages are held.
            const auto id = reassembler.completedMessageID();
            if (!authenticator) {
                messages.push_back(std::move(*message));
            } else if (id && authentic(*id, *message)) {
                reassembler.markDelivered(*id);
                messages.push_back(std::move(*message));
            }
        }
        if (!handOut()) break;
    }
    // However the loop ended, the thread closes its own descriptors and then tells a waiting
    // stop() that it is gone.
    context->closeDescriptors();
    currentReceiveContext = nullptr;
    context->leave();
}

std::optional<std::uint32_t> ipv4OfLinkAddress(const std::string& address) {
    std::string host = address;
    if (host.starts_with('[')) {
        host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        host = host.substr(0, host.find(':'));
    }
    if (host.starts_with("::ffff:")) host = host.substr(7);
    in_addr parsed{};
    if (::inet_pton(AF_INET, host.c_str(), &parsed) != 1) return std::nullopt;
    return parsed.s_addr;
}

void MulticastTransport::setAllowedSource(std::optional<std::string> address) {
    std::lock_guard lock(recvLock_);
    // Takes effect at the next start; a running thread keeps the source it copied.
    allowedSource_ = address ? ipv4OfLinkAddress(*address) : std::nullopt;
}

void MulticastTransport::setMessageKey(std::optional<MessageKey> key) {
    {
        std::lock_guard lock(sendLock_);
        // The sender switches at once, since each performSend reads the authenticator under
        // sendLock_; the receiver's key applies from the next start.
        sendAuthenticator_ = key ? std::make_shared<const MessageAuthenticator>(*key) : nullptr;
    }
    std::lock_guard lock(recvLock_);
    recvKey_ = key;
}

void MulticastTransport::setRepairHandler(OnRepair onRepair) {
    std::lock_guard lock(recvLock_);
    onRepair_ = std::move(onRepair);
}

std::uint64_t MulticastTransport::unauthenticatedMessages() const {
    std::lock_guard lock(recvLock_);
    // Counters belong to the current start only and read 0 after stop().
    return recvContext_ ? recvContext_->untagged.load() : 0;
}

std::uint64_t MulticastTransport::foreignDatagrams() const {
    std::lock_guard lock(recvLock_);
    return recvContext_ ? recvContext_->foreign.load() : 0;
}

// Receive side first: state is detached under recvLock_ so isCurrent fails at once, the socket is
// shut down to wake a blocked poll, and the pipe's write end is closed; then it waits up to
// kStopWait unless called from the receive thread itself.
void MulticastTransport::stop() {
    std::shared_ptr<ReceiverContext> context;
    int wakeWrite = -1;
    OnData released;
    {
        std::lock_guard lock(recvLock_);
        recvRunning_ = false;
        // The callback is moved into a local, so it is destroyed at the end of stop(), outside
        // recvLock_.
        released = std::move(onData_);
        onData_ = nullptr;
        context = std::move(recvContext_);
        recvContext_.reset();
        wakeWrite = std::exchange(recvWakeWriteFD_, -1);
    }
    if (context) {
        std::lock_guard lock(context->fdLock);
        // Checked under fdLock so the socket is never shut down after the thread has closed it.
        if (!context->fdClosed) ::shutdown(context->fd, SHUT_RDWR);
    }
    if (wakeWrite >= 0) ::close(wakeWrite);
    if (context && currentReceiveContext != context.get()) context->waitDone(kStopWait);

    int fd = -1;
    {
        std::lock_guard lock(sendLock_);
        // Send side: the generation bump voids queued work, and the socket is closed on the queue
        // so a performSend already running there keeps a valid descriptor.
        ++sendGeneration_;
        pendingSendCount_ = 0;
        fd = std::exchange(sendFD_, -1);
    }
    if (fd >= 0) environment_.sendQueue->post([fd] { ::close(fd); });
}

bool MulticastTransport::isRunning() const {
    std::lock_guard lock(recvLock_);
    return recvRunning_;
}

// --- interface choice -------------------------------------------------------------------------

std::uint32_t MulticastTransport::resolveLANInterfaceAddr(const std::optional<std::string>& explicitIP) const {
    // An explicit IP that fails to parse falls through to the automatic choice.
    if (explicitIP && !explicitIP->empty()) {
        if (const auto address = parseIPv4(*explicitIP)) return *address;
    }
    // 0 means the system chooses the interface.
    if (!environment_.network) return 0;
    return selectBestLANInterfaceAddr(lanInterfaceCandidates(environment_.network->interfaceAddresses(),
                                                             environment_.network->defaultRouteInterface()));
}

std::string MulticastTransport::describeInterface(std::uint32_t addr) const {
    if (addr == 0) return "由系統選擇";
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = addr;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    if (environment_.network) {
        // Matched by dotted text against the platform's list to add the interface name.
        for (const auto& item : environment_.network->interfaceAddresses())
            if (item.address == text) return item.name + " " + text;
    }
    return text;
}

std::vector<LANInterfaceCandidate>
MulticastTransport::lanInterfaceCandidates(const std::vector<platform::InterfaceAddress>& interfaces,
                                           const std::optional<std::string>& primary) {
    std::vector<LANInterfaceCandidate> candidates;
    for (const auto& item : interfaces) {
        // Only up, running, multicast-capable interfaces with a usable IPv4 address become
        // candidates; loopback and virtual ones stay in and are sorted out by
        // selectBestLANInterfaceAddr.
        if (!item.isUp || !item.isRunning || !item.isMulticast) continue;
        const auto address = parseIPv4(item.address);
        if (!address || isUnusableAddress(*address)) continue;
        candidates.push_back(LANInterfaceCandidate{item.name, *address, item.isEthernet,
                                                   primary && *primary == item.name, item.linkActive, item.isLoopback,
                                                   item.isVirtual});
    }
    return candidates;
}

// Rules are tried in priority order, and the first rule any candidate meets decides, earliest in
// the list first. Example: a wired primary without link loses to a Wi-Fi interface with link,
// since rule 4 (link active) comes before rule 5 (wired).
std::uint32_t MulticastTransport::selectBestLANInterfaceAddr(const std::vector<LANInterfaceCandidate>& candidates) {
    using Rule = bool (*)(const LANInterfaceCandidate&);
    static constexpr Rule rules[] = {
        [](const LANInterfaceCandidate& c) { return c.isWiredEthernet && c.isPrimary && c.linkActive; },
        [](const LANInterfaceCandidate& c) { return c.isWiredEthernet && c.linkActive; },
        [](const LANInterfaceCandidate& c) { return c.isPrimary && c.linkActive; },
        [](const LANInterfaceCandidate& c) { return c.linkActive; },
        [](const LANInterfaceCandidate& c) { return c.isWiredEthernet; },
        [](const LANInterfaceCandidate& c) { return c.isPrimary; },
        [](const LANInterfaceCandidate&) { return true; },
    };
    std::vector<const LANInterfaceCandidate*> lan;
    const LANInterfaceCandidate* loopback = nullptr;
    // Only the first loopback candidate is remembered.
    for (const auto& candidate : candidates) {
        if (isUnusableAddress(candidate.addr)) continue;
        if (!candidate.isLoopback) {
            lan.push_back(&candidate);
        } else if (loopback == nullptr) {
            loopback = &candidate;
        }
    }
    // Real interfaces first; virtual ones only where there is nothing else.
    for (const bool virtualOnes : {false, true}) {
        for (const Rule rule : rules) {
            for (const auto* candidate : lan) {
                if (candidate->isVirtual == virtualOnes && rule(*candidate)) return candidate->addr;
            }
        }
    }
    // A host whose only multicast-capable interface is loopback (a test rig) still gets a stream.
    return loopback != nullptr ? loopback->addr : 0;
}

} // namespace tevorin::multicast
