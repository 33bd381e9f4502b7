#pragma once
// IPv4 UDP multicast, one role at a time: a sender that frames each message on a serial queue behind
// a small admission limit (a slow network drops frames instead of queueing them), or a receiver
// whose dedicated thread waits in poll() on the socket and a wake-up pipe, reassembles messages and
// hands each whole one to a callback. Generations make work from an earlier start harmless.
// Thread-safety: start/stop/send from any thread; onData runs on the receive thread and must hand
// work off quickly. The receive thread holds the transport weakly, so dropping it ends the thread.
#include "multicast/ChunkFramer.hpp"
#include "multicast/MessageAuthenticator.hpp"
#include "multicast/MulticastReceiver.hpp"
#include "multicast/RepairHistory.hpp"
#include "platform/Executor.hpp"
#include "platform/NetworkInfo.hpp"
#include "platform/PreferenceStore.hpp"
#include "util/ByteOrder.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::multicast {

struct LANInterfaceCandidate {
    std::string name;
    std::uint32_t addr = 0; // network byte order
    bool isWiredEthernet = false;
    bool isPrimary = false; // carries the default route
    bool linkActive = true;
    bool isLoopback = false;
    // Bridges, veth and tun/tap: a laptop's docker0 or virbr0 is wired and up, yet no teacher is there.
    bool isVirtual = false;
};

class MulticastTransport final : public MulticastReceiver, public std::enable_shared_from_this<MulticastTransport> {
public:
    using OnData = std::function<void(util::Bytes message)>;
    // Sees every datagram just before it is sent; false drops it (loss injection for test runs).
    using DatagramGate = std::function<bool(util::ByteView datagram)>;

    struct Environment {
        std::shared_ptr<const platform::PreferenceStore> preferences; // the group setting
        std::shared_ptr<const platform::NetworkInfo> network;         // interface choice
        platform::ExecutorPtr sendQueue;                              // "tevorin.multicast.send"
        ChunkFramer::RandomSource random; // first message ID per sender start; empty = OpenSSL's
        DatagramGate gate;                // optional
    };

    struct SenderStats {
        std::uint64_t messagesAdmitted = 0;
        std::uint64_t messagesRefused = 0; // admission limit or no socket
        std::uint64_t datagramsSent = 0;
        std::uint64_t bytesSent = 0; // UDP payload bytes
        std::uint64_t datagramsGated = 0;
        std::uint64_t sendErrors = 0;
        std::uint64_t chunksResent = 0;
    };

    static constexpr std::uint16_t videoPort = kVideoPort;
    static constexpr std::uint16_t audioPort = kAudioPort;
    static constexpr std::uint16_t probePort = kProbePort;
    static constexpr int maxPendingVideoSends = 4;
    static constexpr int maxPendingTotalSends = 16;
    static constexpr std::size_t receiveBufferSize = 65536;

    static std::shared_ptr<MulticastTransport> create(Environment environment);
    ~MulticastTransport() override;
    MulticastTransport(const MulticastTransport&) = delete;
    MulticastTransport& operator=(const MulticastTransport&) = delete;

    // The configured group (the setting when it names a multicast address, else the default).
    std::string group() const;

    // Stops both roles, then opens the sender. A socket that cannot be made leaves every send dropped.
    void startSender(std::uint16_t port, std::optional<std::string> group = std::nullopt,
                     std::optional<std::string> ifaceIP = std::nullopt);
    // Admits one message for framing and sending; drops it silently when not admitted.
    void send(util::Bytes message);
    SenderStats senderStats() const;
    // The sender keeps its recent chunked messages from the next start on, and repair() sends the
    // chunks a receiver lacks once more, for every receiver (requests merged, see RepairHistory).
    void keepForRepair(bool keep);
    void repair(RepairRequest request);
    // Sender: every message goes chunked with its tag (see MessageAuthenticator), from the next
    // message on. Receiver: only tagged messages count, from the next start on.
    void setMessageKey(std::optional<MessageKey> key) override;
    // Parity of the chunked messages sent from now on; safe while sending.
    void setParity(ChunkFramer::ParityScheme scheme, double share) {
        framer_.setParityScheme(scheme);
        framer_.setParityShare(share);
    }

    // Stops both roles, then joins the group on the chosen interface and starts the receive thread.
    void startReceiver(std::uint16_t port, std::optional<std::string> ifaceIP, OnData onData);
    void startReceiver(std::uint16_t port, std::function<void(std::vector<std::uint8_t>)> onData) override {
        startReceiver(port, std::nullopt, std::move(onData));
    }
    void setAllowedSource(std::optional<std::string> address) override;
    void setRepairHandler(OnRepair onRepair) override;
    // Datagrams dropped because another sender sent them, since the receiver started.
    std::uint64_t foreignDatagrams() const;
    // With a key: messages and datagrams refused since the receiver started, for a missing or
    // wrong tag or for being untagged.
    std::uint64_t unauthenticatedMessages() const;
    // Stops receiver and sender. From onData it returns at once; elsewhere it waits up to 300 ms
    // for the receive thread to end.
    void stop() override;
    bool isRunning() const override;

    // Socket factories; -1 on failure. ifaceAddr is in network byte order, 0 = the system's choice.
    static int makeSender(std::uint32_t ifaceAddr, int ttl);
    // With a source, the join is source-specific when the host allows it, else a plain one.
    static int makeReceiver(const std::string& group, std::uint16_t port, std::uint32_t ifaceAddr,
                            std::optional<std::uint32_t> source = std::nullopt);

    // An explicit address that parses wins unchecked; otherwise the best LAN interface, 0 = none.
    std::uint32_t resolveLANInterfaceAddr(const std::optional<std::string>& explicitIP) const;
    // "eth0 198.18.0.2" for an interface's address (network byte order), for the log.
    std::string describeInterface(std::uint32_t addr) const;
    static std::vector<LANInterfaceCandidate>
    lanInterfaceCandidates(const std::vector<platform::InterfaceAddress>& interfaces,
                           const std::optional<std::string>& primary);
    static std::uint32_t selectBestLANInterfaceAddr(const std::vector<LANInterfaceCandidate>& candidates);

private:
    struct ReceiverContext;

    explicit MulticastTransport(Environment environment);
    static bool isKeyframe(util::ByteView message);
    void performSend(util::Bytes message, std::uint64_t generation);
    void performRepair(const RepairRequest& request, std::uint64_t generation);
    void sendDatagram(int fd, const sockaddr_in& target, util::ByteView datagram, bool raw);
    static void receiveLoop(std::weak_ptr<MulticastTransport> weak, std::shared_ptr<ReceiverContext> context);
    bool isCurrent(const ReceiverContext& context, OnData* onData) const;

    Environment environment_;
    ChunkFramer framer_;

    mutable std::mutex sendLock_;
    int sendFD_ = -1;
    std::uint32_t sendGroupAddr_ = 0; // network byte order
    std::uint16_t sendPort_ = 0;
    std::uint64_t sendGeneration_ = 0;
    int pendingSendCount_ = 0;
    bool keepForRepair_ = false;                                    // guarded by sendLock_
    std::shared_ptr<const MessageAuthenticator> sendAuthenticator_; // guarded by sendLock_
    RepairHistory history_;                                         // the send queue's
    std::uint64_t historyGeneration_ = 0;                           // the send queue's: whose messages history_ holds

    std::mutex lifecycleLock_;
    mutable std::mutex recvLock_;
    std::uint64_t recvGeneration_ = 0;
    std::optional<std::uint32_t> allowedSource_; // network byte order; guarded by recvLock_
    OnRepair onRepair_;                          // guarded by recvLock_
    std::optional<MessageKey> recvKey_;          // guarded by recvLock_
    std::shared_ptr<ReceiverContext> recvContext_;
    int recvWakeWriteFD_ = -1;
    bool recvRunning_ = false;
    OnData onData_;

    struct AtomicStats {
        std::atomic<std::uint64_t> messagesAdmitted{0}, messagesRefused{0}, datagramsSent{0}, bytesSent{0},
            datagramsGated{0}, sendErrors{0}, chunksResent{0};
    };
    AtomicStats stats_;
};

} // namespace tevorin::multicast
