#pragma once
// A classmate's laptop on a NetnsLab segment, doing what root on any student machine can: it listens
// to what the teacher sends to the multicast group, and sends datagrams of its own making there from
// its own address with a plain UDP socket. The forging functions build the receiver's framing and
// audio packets from their byte layouts, as an attacker would, without our senders' code.
// Thread-safety: a GroupTap keeps what it hears on a thread of its own and may be asked from any
// thread; a GroupSender is used from one thread at a time.
#include "multicast/ChunkConstants.hpp"
#include "multicast/MulticastReceiver.hpp"
#include "support/NetnsLab.hpp"
#include "util/ByteOrder.hpp"
#include "util/FileIO.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tevorin::test_support {

inline sockaddr_in groupAddress(std::uint16_t port) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(port);
    ::inet_pton(AF_INET, multicast::kDefaultMulticastGroup, &group.sin_addr);
    return group;
}

// Joins the group on one port and keeps, for each 4-byte magic, the newest datagram from one sender
// (the teacher): the classmate's own datagrams come back to it too, and are not the teacher's.
class GroupTap {
public:
    GroupTap(const std::string& ns, const std::string& ownAddress, std::uint16_t port, const std::string& sender)
        : fd_(NetnsLab::socketIn(ns, AF_INET, SOCK_DGRAM)) {
        const int reuse = 1;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(port);
        ip_mreq join{};
        ::inet_pton(AF_INET, multicast::kDefaultMulticastGroup, &join.imr_multiaddr);
        ::inet_pton(AF_INET, ownAddress.c_str(), &join.imr_interface);
        ::inet_pton(AF_INET, sender.c_str(), &sender_);
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
            ::setsockopt(fd_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
            throw std::system_error(errno, std::generic_category(), "joining the group");
        thread_ = std::thread([this] { listen(); });
    }
    ~GroupTap() {
        stopping_ = true;
        thread_.join();
    }
    GroupTap(const GroupTap&) = delete;
    GroupTap& operator=(const GroupTap&) = delete;

    // The newest datagram from the sender that begins with `magic`, waiting up to `timeout` for one.
    std::optional<util::Bytes> newest(const std::string& magic, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        heard_.wait_for(lock, timeout, [&] { return newest_.contains(magic); });
        if (!newest_.contains(magic)) return std::nullopt;
        return newest_.at(magic);
    }

    // The message ID of the teacher's newest chunk or parity datagram.
    std::optional<std::uint32_t> newestMessageID(std::chrono::milliseconds timeout) const {
        const auto chunk = newest("FZMC", timeout);
        if (!chunk || chunk->size() < multicast::chunkHeaderSize) return std::nullopt;
        return util::readBe32(*chunk, 4);
    }

private:
    void listen() {
        util::Bytes buffer(65536);
        while (!stopping_) {
            pollfd wait{fd_.get(), POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const auto n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 4 || from.sin_addr.s_addr != sender_) continue;
            std::lock_guard lock(mutex_);
            newest_[std::string(buffer.begin(), buffer.begin() + 4)].assign(buffer.begin(), buffer.begin() + n);
            heard_.notify_all();
        }
    }

    util::UniqueFd fd_;
    in_addr_t sender_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable heard_;
    std::map<std::string, util::Bytes> newest_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Sends datagrams to the group on one port, from the namespace's own address.
class GroupSender {
public:
    // `to`: one host's address instead of the group (a datagram straight to a student's port).
    GroupSender(const std::string& ns, std::uint16_t port, const char* to = nullptr)
        : fd_(NetnsLab::socketIn(ns, AF_INET, SOCK_DGRAM)), group_(groupAddress(port)) {
        if (to != nullptr) ::inet_pton(AF_INET, to, &group_.sin_addr);
    }

    bool send(util::ByteView datagram) {
        return ::sendto(fd_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&group_),
                        sizeof group_) == static_cast<ssize_t>(datagram.size());
    }

    // Hands the datagrams to the kernel a batch per call; how many it took.
    std::size_t sendAll(const std::vector<util::Bytes>& datagrams) {
        constexpr std::size_t kBatch = 1024; // what one sendmmsg call takes at most
        std::vector<iovec> vectors(std::min(kBatch, datagrams.size()));
        std::vector<mmsghdr> messages(vectors.size());
        std::size_t sent = 0;
        for (std::size_t first = 0; first < datagrams.size(); first += kBatch) {
            const std::size_t count = std::min(kBatch, datagrams.size() - first);
            for (std::size_t i = 0; i < count; ++i) {
                auto& datagram = datagrams[first + i];
                vectors[i] = {const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
                messages[i] = {};
                messages[i].msg_hdr.msg_name = &group_;
                messages[i].msg_hdr.msg_namelen = sizeof group_;
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::sendmmsg(fd_.get(), messages.data(), static_cast<unsigned>(count), 0);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        return sent;
    }

private:
    util::UniqueFd fd_;
    sockaddr_in group_;
};

inline util::Bytes forgeChunk(std::uint32_t id, std::uint16_t index, std::uint16_t count, util::ByteView payload) {
    return util::ByteWriter(multicast::chunkHeaderSize + payload.size())
        .magic(multicast::chunkMagic)
        .be32(id)
        .be16(index)
        .be16(count)
        .bytes(payload)
        .take();
}

inline util::Bytes forgeParity(std::uint32_t id, std::uint16_t start, std::uint16_t length, std::uint16_t count,
                               std::uint16_t lengthXor, util::ByteView payload) {
    return util::ByteWriter(multicast::fecHeaderSize + payload.size())
        .magic(multicast::fecMagic)
        .be32(id)
        .be16(start)
        .be16(length)
        .be16(count)
        .be16(lengthXor)
        .bytes(payload)
        .take();
}

// One message as a sender frames it: chunks of 1,360 bytes, each group of up to 8 with its parity.
inline std::vector<util::Bytes> forgeMessage(std::uint32_t id, util::ByteView message) {
    constexpr std::size_t kPayload = multicast::maxChunkPayload;
    const auto count = static_cast<std::uint16_t>((message.size() + kPayload - 1) / kPayload);
    std::vector<util::Bytes> datagrams;
    for (std::uint16_t start = 0; start < count; start += multicast::fecGroupSize) {
        const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(multicast::fecGroupSize, count - start));
        util::Bytes parity(kPayload, 0);
        std::uint16_t lengthXor = 0;
        std::size_t longest = 0;
        for (std::uint16_t i = start; i < start + length; ++i) {
            const auto payload = message.subspan(i * kPayload, std::min(kPayload, message.size() - i * kPayload));
            datagrams.push_back(forgeChunk(id, i, count, payload));
            for (std::size_t b = 0; b < payload.size(); ++b)
                parity[b] ^= payload[b];
            lengthXor ^= static_cast<std::uint16_t>(payload.size());
            longest = std::max(longest, payload.size());
        }
        if (length >= 2)
            datagrams.push_back(
                forgeParity(id, start, length, count, lengthXor, util::ByteView(parity).first(longest)));
    }
    return datagrams;
}

// Rewrites a field of a forged datagram in place, for a batch sent again with new IDs or positions.
inline void overwriteBe32(util::Bytes& datagram, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
        datagram[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}
inline void overwriteBe16(util::Bytes& datagram, std::size_t offset, std::uint16_t value) {
    datagram[offset] = static_cast<std::uint8_t>(value >> 8);
    datagram[offset + 1] = static_cast<std::uint8_t>(value);
}

// An audio packet: 16-bit stereo PCM (`stereo` interleaved), or a mute/flush when it is empty.
inline util::Bytes forgeAudio(std::uint16_t streamID, std::uint32_t sequence, const std::vector<std::int16_t>& stereo) {
    constexpr std::uint8_t kPcm = 0x01, kMuteFlush = 0x02;
    util::ByteWriter packet(16 + stereo.size() * 2);
    packet.magic(util::makeMagic("FZS2"))
        .be16(streamID)
        .be32(sequence)
        .be16(480)
        .be16(static_cast<std::uint16_t>(stereo.size() / 2))
        .u8(2)
        .u8(stereo.empty() ? kMuteFlush : kPcm);
    for (const auto sample : stereo)
        packet.le16(static_cast<std::uint16_t>(sample));
    return packet.take();
}

} // namespace tevorin::test_support
