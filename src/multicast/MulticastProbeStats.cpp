/*
 * Counts probe datagrams on the student side and turns them into periodic reports. record() parses
 * each packet's sequence number and adds to both the running totals and the current window.
 * windowStats() turns the window into megabits per second and loss, then starts a new window at
 * the clock's media time; resetForProbe() clears everything before a new probe. makeProbePacket
 * and parseProbePacket share one 18-byte header: magic, big-endian sequence at offset 4,
 * little-endian double send time, big-endian stage at offset 16.
 */
#include "multicast/MulticastProbeStats.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tevorin::multicast {

MulticastProbeStats::MulticastProbeStats(const platform::Clock& clock)
    : clock_(clock), windowStart_(clock.mediaSeconds()) {}

void MulticastProbeStats::resetForProbe() {
    const double now = clock_.mediaSeconds();
    std::lock_guard lock(mutex_);
    totals_ = Totals{};
    windowStart_ = now;
    windowPackets_ = 0;
    windowBytes_ = 0;
}

void MulticastProbeStats::record(util::ByteView packet) {
    const auto header = parseProbePacket(packet);
    if (!header) return;
    std::lock_guard lock(mutex_);
    // Only forward jumps count as loss; reordering, duplicates and restarts add nothing.
    if (totals_.lastSeq && *totals_.lastSeq < header->seq) totals_.gaps += header->seq - *totals_.lastSeq - 1;
    totals_.lastSeq = header->seq;
    ++totals_.totalPackets;
    ++windowPackets_;
    totals_.totalBytes += packet.size();
    windowBytes_ += packet.size();
}

MulticastProbeStats::WindowStats MulticastProbeStats::windowStats() {
    const double now = clock_.mediaSeconds();
    std::lock_guard lock(mutex_);
    const double elapsed = now - windowStart_;
    WindowStats stats;
    // Elapsed time is floored at 1 ms so back-to-back calls cannot divide by zero; e.g. 125,000
    // bytes over 0.5 s gives 2.0 Mbps.
    stats.mbps = static_cast<double>(windowBytes_) * 8.0 / 1'000'000.0 / std::max(elapsed, 0.001);
    if (totals_.gaps != 0) {
        // Loss is cumulative since the last reset, not per window: 5 gaps against 95 received
        // packets gives 5 / 100 = 5%.
        stats.lossPercent = static_cast<double>(totals_.gaps) /
                            (static_cast<double>(totals_.totalPackets) + static_cast<double>(totals_.gaps)) * 100.0;
    }
    stats.packets = windowPackets_;
    windowPackets_ = 0;
    windowBytes_ = 0;
    windowStart_ = now;
    return stats;
}

MulticastProbeStats::Totals MulticastProbeStats::totals() const {
    std::lock_guard lock(mutex_);
    return totals_;
}

util::Bytes MulticastProbeStats::makeProbePacket(std::uint32_t seq, std::uint16_t stage, int payloadSize,
                                                 const platform::Clock& clock) {
    const double sendTime = std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();
    // A negative payload size gives no padding, leaving just the 18-byte header.
    const std::size_t padding = static_cast<std::size_t>(std::max(payloadSize, 0));
    util::ByteWriter w(headerSize + padding);
    w.magic(probeMagic).be32(seq).leDouble(sendTime).be16(stage).zeros(padding);
    return w.take();
}

std::optional<MulticastProbeStats::ProbeHeader> MulticastProbeStats::parseProbePacket(util::ByteView packet) {
    if (packet.size() < headerSize || !util::hasMagic(packet, probeMagic)) return std::nullopt;
    return ProbeHeader{util::readBe32(packet, 4), util::readBe16(packet, 16)};
}

std::string MulticastProbeStats::reportPayload(const WindowStats& stats) {
    char text[96];
    std::snprintf(text, sizeof text, "%llu,%.2f,%.1f", static_cast<unsigned long long>(stats.packets), stats.mbps,
                  stats.lossPercent);
    return text;
}

} // namespace tevorin::multicast
