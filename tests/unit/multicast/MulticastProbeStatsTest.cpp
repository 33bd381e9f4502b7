/*
 * Checks MulticastProbeStats: probe packet layout and parsing, gap and total counting as packets
 * are recorded, and per-window throughput and loss reports. A ManualClock gives each window an
 * exact length.
 */
#include "multicast/MulticastProbeStats.hpp"
#include "fakes/ManualClock.hpp"

#include <gtest/gtest.h>

#include <bit>

namespace tevorin::multicast {
namespace {

using platform::fake::ManualClock;

util::Bytes probe(std::uint32_t seq, int payload = 0) {
    // Static so every probe shares one clock; only seq and the extra payload size vary.
    static const ManualClock clock;
    return MulticastProbeStats::makeProbePacket(seq, 3, payload, clock);
}

TEST(MulticastProbeStatsTest, PacketLayoutWithLittleEndianSendTime) {
    const ManualClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'500)));
    // Seq and stage are big-endian (bytes 1 2 3 4 and 5 6). The double at offset 8 is the clock in
    // seconds, so 1,700,000,000,500 ms gives 1,700,000,000.5. Four zero payload bytes make 18 + 4
    // = 22.
    const auto p = MulticastProbeStats::makeProbePacket(0x01020304, 0x0506, 4, clock);
    ASSERT_EQ(p.size(), 22u);
    EXPECT_EQ(util::Bytes(p.begin(), p.begin() + 8), (util::Bytes{'F', 'Z', 'M', 'P', 1, 2, 3, 4}));
    EXPECT_EQ(util::readLeDouble(p, 8), 1'700'000'000.5);
    EXPECT_EQ(util::Bytes(p.begin() + 16, p.end()), (util::Bytes{5, 6, 0, 0, 0, 0}));
    // A negative payload size adds nothing to the 18-byte header.
    EXPECT_EQ(MulticastProbeStats::makeProbePacket(1, 1, -5, clock).size(), 18u);
    EXPECT_EQ(MulticastProbeStats::defaultPayloadSize, 1454u);

    const auto parsed = MulticastProbeStats::parseProbePacket(p);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->seq, 0x01020304u);
    EXPECT_EQ(parsed->stage, 0x0506u);
    EXPECT_FALSE(MulticastProbeStats::parseProbePacket(util::ByteView(p).first(17)));
    util::Bytes other = p;
    other[3] = 'X';
    EXPECT_FALSE(MulticastProbeStats::parseProbePacket(other));
}

TEST(MulticastProbeStatsTest, GapsCountOnlyForwardJumps) {
    ManualClock clock;
    MulticastProbeStats stats(clock);
    for (std::uint32_t seq : {1u, 2u, 5u, 3u})
        stats.record(probe(seq));
    // Only the 2-to-5 jump counts, adding the two missing numbers; stepping back to 3 adds none
    // but still becomes lastSeq.
    EXPECT_EQ(stats.totals().gaps, 2u);
    EXPECT_EQ(stats.totals().lastSeq, 3u);
    stats.record(probe(6));
    stats.record(util::Bytes(40, 0x11)); // not a probe packet
    const auto totals = stats.totals();
    // 6 after 3 adds two more; the non-probe packet is left out of packets and bytes.
    EXPECT_EQ(totals.gaps, 4u);
    EXPECT_EQ(totals.totalPackets, 5u);
    EXPECT_EQ(totals.totalBytes, 5u * 18u);

    stats.resetForProbe();
    EXPECT_EQ(stats.totals().totalPackets, 0u);
    EXPECT_FALSE(stats.totals().lastSeq);
    EXPECT_EQ(stats.totals().gaps, 0u);
}

TEST(MulticastProbeStatsTest, WindowThroughputAndReportText) {
    ManualClock clock;
    MulticastProbeStats stats(clock);
    // 1.25 MB in 5 s = 2.00 Mbit/s.
    for (std::uint32_t seq = 1; seq <= 1000; ++seq)
        stats.record(probe(seq, 1250 - 18));
    clock.advance(5.0);
    const auto w = stats.windowStats();
    EXPECT_EQ(w.packets, 1000u);
    // 1000 × 1250 bytes × 8 / 5 s = 2,000,000 bit/s. The report is packets, Mbit/s to two places,
    // and loss percent to one.
    EXPECT_DOUBLE_EQ(w.mbps, 2.0);
    EXPECT_EQ(MulticastProbeStats::reportPayload(w), "1000,2.00,0.0");

    clock.advance(5.0);
    // Reading the window starts a new one, so five idle seconds report zero packets and zero rate.
    const auto empty = stats.windowStats();
    EXPECT_EQ(MulticastProbeStats::reportPayload(empty), "0,0.00,0.0");
    // A window read immediately divides by the 1 ms floor, not by zero.
    stats.record(probe(1001, 1000 - 18));
    // 8,000 bits over the 0.001 s floor = 8 Mbit/s.
    EXPECT_DOUBLE_EQ(stats.windowStats().mbps, 8.0);
}

TEST(MulticastProbeStatsTest, LossIsCumulativeAcrossWindows) {
    ManualClock clock;
    MulticastProbeStats stats(clock);
    std::uint32_t seq = 0;
    for (int i = 0; i < 990; ++i) {
        seq += (i % 99 == 98) ? 2 : 1; // ten skipped sequence numbers in all
        stats.record(probe(seq));
    }
    // i % 99 == 98 holds for i = 98, 197, ..., 980, which makes ten skips.
    ASSERT_EQ(stats.totals().gaps, 10u);
    clock.advance(5.0);
    EXPECT_EQ(MulticastProbeStats::reportPayload(stats.windowStats()), "990,0.03,1.0"); // 17,820 bytes in 5 s
    clock.advance(5.0);
    // Loss of 10 in 1,000 sequence numbers = 1.0%, and it stays in an empty window.
    EXPECT_EQ(MulticastProbeStats::reportPayload(stats.windowStats()), "0,0.00,1.0");
}

} // namespace
} // namespace tevorin::multicast
