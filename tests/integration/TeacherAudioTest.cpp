// The teacher tool's audio, received by an in-test student link: formats, stream identity and
// sequence, capture times against the video's, the flush, a looped file, and the exit status.
#include "audio/RavivAvavAACDecoder.hpp"
#include "audio/RavivAvavPacket.hpp"
#include "net/RelayFramePacket.hpp"
#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"
#include "unit/net/PeerLoopback.hpp"
#include "unit/protocol/AuthHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

namespace tevorin {
namespace {

using namespace std::chrono_literals;
using audio::RavivAvavPacket;
using net::testing::Recorder;
using test_support::ChildProcess;

// Length of one AAC-LC packet of 1024 frames at 48 kHz, in microseconds. Multiplying before
// dividing keeps precision: 1,024,000,000 / 48,000 = 21333.33, which integer division truncates to
// 21333.
constexpr std::int64_t lcPacketUs = 1024 * 1'000'000 / 48'000;

// A 16-bit PCM WAV file: `seconds` of a sine at `hz`, mono at 44.1 kHz, so the tool has to resample.
void writeMonoWav(const std::string& path, double seconds, double hz) {
    // The rate differs from the tool's 48 kHz output, so the tool must resample the file.
    const int rate = 44100;
    // Whole frames only, truncated: 0.2 s gives 8820 frames.
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    std::ofstream file(path, std::ios::binary);
    // WAV fields are little-endian, so the low byte goes out first.
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            file.put(static_cast<char>(v >> (8 * i)));
    };
    const auto u16 = [&](std::uint16_t v) {
        file.put(static_cast<char>(v));
        file.put(static_cast<char>(v >> 8));
    };
    file << "RIFF";
    // The RIFF size counts the 36 header bytes after this field plus the data, at 2 bytes per mono
    // 16-bit frame. For 8820 frames that is 36 + 17640 = 17676.
    u32(36 + frames * 2);
    file << "WAVEfmt ";
    // The comma operator writes the fmt fields left to right: chunk size 16, format 1 (PCM), 1
    // channel, the sample rate, bytes per second (rate × 2), block align 2 and 16 bits per sample.
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    file << "data";
    u32(frames * 2);
    // An amplitude of 16000 is about half of full scale. The int16-to-uint16 cast keeps the
    // two's-complement bits that u16 writes.
    for (std::uint32_t i = 0; i < frames; ++i)
        u16(static_cast<std::uint16_t>(
            static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * hz * i / rate))));
}

// Runs the real teacher binary against a student link served inside the test, and reads back what
// the recorder collected.
class TeacherAudio : public net::testing::PeerLoopbackTest {
protected:
    // Runs `tevorin-teacher stream` against the in-test student with `options`; returns its exit
    // status and JSON report. `duringRun` runs once the link is up.
    std::pair<std::optional<int>, std::string> stream(std::vector<std::string> options,
                                                      const std::function<void()>& duringRun = {}) {
        // The student side starts listening before the child is launched, so the teacher's connect
        // finds it ready. Received traffic is recorded into events_.
        auto serverFuture = serveOne(auth_.auth, events_);
        // Every run uses a 64x48 picture at 20 fps. The extra options go before the stream
        // subcommand, and the target address comes last.
        std::vector<std::string> argv{TEVORIN_TEACHER_BINARY, "--size", "64x48", "--fps", "20"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"stream", "127.0.0.1:" + std::to_string(port())});
        ChildProcess teacher(argv, {});
        // The result is only expected, not asserted, so the run still goes on to collect the
        // child's exit status.
        server_ = await(serverFuture);
        EXPECT_TRUE(server_);
        if (server_ && duringRun) duringRun();
        // The report is taken to be the last line seen once a line mentioning audioPackets has
        // appeared within 20 s. It stays empty otherwise.
        const bool reported = teacher.waitForLine("audioPackets", 20s);
        const auto status = teacher.waitForExit(10s);
        const std::string report = reported ? teacher.seen().back() : std::string();
        // Audio reaches the recorder on the link's own queues, which may still be at work when the
        // teacher has exited: wait for as many packets as the report says were sent.
        const auto at = report.find("\"audioPackets\":");
        if (status == 0 && at != std::string::npos) {
            // The offset 15 is the length of "audioPackets": including both quotes and the colon.
            // stoul stops at the first non-digit after it.
            const auto sent = std::stoul(report.substr(at + 15));
            // Only one packet format is used in a run, so the three queues are summed against the
            // sent count.
            events_->waitFor(
                [sent](Recorder& r) { return r.ravivAvav.size() + r.audio.size() + r.airPlay.size() >= sent; }, 10s);
        }
        return {status, report};
    }
    // Reads under the recorder's lock. A packet that fails to unpack fails the test and is left
    // out of the result.
    std::vector<RavivAvavPacket> ravivAvav() {
        std::lock_guard lock(events_->mutex);
        std::vector<RavivAvavPacket> packets;
        for (const auto& bytes : events_->ravivAvav) {
            auto packet = RavivAvavPacket::unpack(bytes);
            EXPECT_TRUE(packet);
            if (packet) packets.push_back(std::move(*packet));
        }
        return packets;
    }
    // Unlike the audio, a frame that fails to unpack is skipped without failing the test.
    std::vector<net::RelayFramePacket> videoFrames() {
        std::lock_guard lock(events_->mutex);
        std::vector<net::RelayFramePacket> frames;
        for (const auto& bytes : events_->fzt2)
            if (auto frame = net::RelayFramePacket::unpack(bytes)) frames.push_back(std::move(*frame));
        return frames;
    }
    // Requires a nonzero stream ID shared by every packet, and sequence numbers that rise by
    // exactly one from the first packet.
    static void expectOneStreamInSequence(const std::vector<RavivAvavPacket>& packets) {
        ASSERT_FALSE(packets.empty());
        EXPECT_NE(packets[0].streamID, 0);
        for (std::size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].streamID, packets[0].streamID) << i;
            EXPECT_EQ(packets[i].sequence, packets[0].sequence + i) << i;
        }
    }
    // Builds the exact report text: count(47) gives "audioPackets":47 with quotes around the key.
    static std::string count(std::size_t n) { return "\"audioPackets\":" + std::to_string(n); }

    protocol::testing::AuthHarness auth_;
    std::shared_ptr<Recorder> events_ = std::make_shared<Recorder>();
    std::shared_ptr<net::PeerConnection> server_;
};

TEST_F(TeacherAudio, AacToneDecodesAndSharesTheVideosClock) {
    const auto [status, report] = stream({"--duration", "1", "--audio", "tone:1000"});
    EXPECT_EQ(status, 0) << "a normal run that closed its own link is no failure";
    const auto packets = ravivAvav();
    expectOneStreamInSequence(packets);
    // One second holds about 1,000,000 / 21333 ≈ 46.9 packets, so 40 leaves room for start-up.
    EXPECT_GE(packets.size(), 40U);
    EXPECT_NE(report.find(count(packets.size())), std::string::npos) << report;

    audio::RavivAvavAACDecoder decoder;
    float peak = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].flags, RavivAvavPacket::flagAACLC | RavivAvavPacket::flagTimestamped) << i;
        EXPECT_EQ(packets[i].frameCount, 1024) << i;
        if (i > 0) {
            const auto step =
                static_cast<std::int64_t>(packets[i].captureTimestampUs - packets[i - 1].captureTimestampUs);
            // The true step is 21333.33 µs, so whole-microsecond timestamps step by 21333 or
            // 21334.
            EXPECT_NEAR(step, lcPacketUs, 1) << i;
        }
        // One decoder is used for all packets, and they are fed in arrival order.
        auto decoded = decoder.decode(packets[i].pcmBytes, false, packets[i].frameCount);
        ASSERT_TRUE(decoded) << i;
        for (float sample : decoded->left)
            peak = std::max(peak, std::abs(sample));
    }
    // 20·log10(0.25) ≈ −12.04 dB.
    EXPECT_NEAR(peak, 0.25, 0.03) << "about -12 dBFS";

    // With audio the video goes tier-tagged; the encoder's first unit stands for the block before
    // the first video frame.
    const auto video = videoFrames();
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video[0].tier, net::RelayFramePacket::tierPrimary);
    // The first video frame is one AAC packet (21333 µs) after the first audio capture time.
    EXPECT_NEAR(static_cast<double>(video[0].timestampUs) - static_cast<double>(packets[0].captureTimestampUs),
                static_cast<double>(lcPacketUs), 1.0);
}

TEST_F(TeacherAudio, PcmWithOffsetAndFlushThenVideoGoesOn) {
    const auto [status, report] = stream({"--duration", "1.2", "--audio", "tone", "--audio-codec", "pcm", "--av-offset",
                                          "-250", "--audio-flush-at", "0.5", "--tier", "secondary"});
    EXPECT_EQ(status, 0);
    auto packets = ravivAvav();
    expectOneStreamInSequence(packets);
    EXPECT_NE(report.find(count(packets.size())), std::string::npos) << report;
    // At 48 kHz, 0.5 s is 24000 frames, and 24000 / 360 = 66.7, so 66 whole packets precede the
    // flush. The flush packet is appended last.
    ASSERT_GE(packets.size(), 60U);
    // The flush must be the final packet, carrying the mute-flush flag alone.
    const RavivAvavPacket flush = packets.back();
    EXPECT_EQ(flush.flags, RavivAvavPacket::flagMuteFlush);
    EXPECT_TRUE(flush.isMuteFlush());
    packets.pop_back();
    // 0.5 s of 360-frame packets, none after the flush.
    EXPECT_EQ(packets.size(), 66U);
    for (const auto& packet : packets) {
        EXPECT_EQ(packet.flags, RavivAvavPacket::flagPCM | RavivAvavPacket::flagTimestamped);
        EXPECT_EQ(packet.frameCount, RavivAvavPacket::chunkFrames);
    }
    const auto video = videoFrames();
    ASSERT_GE(video.size(), 20U) << "video goes on after the audio stopped";
    EXPECT_EQ(video[0].tier, net::RelayFramePacket::tierSecondary);
    // An --av-offset of −250 ms puts the audio capture times exactly 250,000 µs before the first
    // video frame's timestamp.
    EXPECT_EQ(static_cast<std::int64_t>(packets[0].captureTimestampUs - video[0].timestampUs), -250'000);
}

TEST_F(TeacherAudio, LegacyPacketsCarry48kHzStereo16Bit) {
    struct Case {
        const char* legacy;
        bool airPlay;
    };
    for (const Case c : {Case{"fzau", false}, Case{"apau", true}}) {
        // A fresh recorder per case, so counts from the fzau run do not carry into the apau run.
        events_ = std::make_shared<Recorder>();
        const auto [status, report] = stream({"--duration", "0.5", "--audio", "tone", "--audio-legacy", c.legacy});
        EXPECT_EQ(status, 0) << c.legacy;
        // stream() has returned by now; the lock guards the queues, which the link's queues may
        // still touch.
        std::lock_guard lock(events_->mutex);
        EXPECT_TRUE(events_->ravivAvav.empty()) << c.legacy;
        // fzau packets arrive in the recorder's audio queue, and apau packets arrive in its
        // airPlay queue.
        const std::size_t received = c.airPlay ? events_->airPlay.size() : events_->audio.size();
        // 360 frames at 48 kHz is 7.5 ms, so 0.5 s gives about 66 packets.
        EXPECT_GE(received, 50U) << c.legacy;
        EXPECT_NE(report.find(count(received)), std::string::npos) << report;
        // Only one of the two loops below has entries in each case.
        for (std::size_t i = 0; i < events_->airPlay.size(); ++i) {
            const auto& packet = events_->airPlay[i];
            // Sequence numbers wrap at 16 bits, hence the uint16 cast on the expected value.
            EXPECT_EQ(packet.sequenceNumber, static_cast<std::uint16_t>(events_->airPlay[0].sequenceNumber + i));
            EXPECT_EQ(packet.sampleRate, 48000.0);
            EXPECT_EQ(packet.channels, 2U);
            EXPECT_EQ(packet.bits, 16);
            EXPECT_TRUE(packet.isInterleaved);
            // 360 frames × 2 channels × 2 bytes = 1440 bytes.
            EXPECT_EQ(packet.pcm.size(), 360U * 4);
        }
        for (const auto& [pcm, format] : events_->audio) {
            EXPECT_EQ(format, (net::AudioFormatInfo{48000, 2, 16, false, true}));
            EXPECT_EQ(pcm.size(), 360U * 4);
        }
    }
}

TEST_F(TeacherAudio, AFileIsResampledAndLooped) {
    test_support::TempDir dir;
    const std::string wav = dir.file("short.wav");
    writeMonoWav(wav, 0.2, 600);
    const auto [status, report] = stream({"--duration", "1", "--audio", wav, "--audio-codec", "pcm"});
    EXPECT_EQ(status, 0);
    const auto packets = ravivAvav();
    // Far more than the file's 0.2 s: it loops.
    ASSERT_GE(packets.size(), 110U);
    int silentOnBothSides = 0;
    for (const auto& packet : packets) {
        std::int16_t loudestLeft = 0, loudestRight = 0;
        // Interleaved 16-bit little-endian stereo is 4 bytes per frame. The i + 3 bound skips any
        // partial trailing frame.
        for (std::size_t i = 0; i + 3 < packet.pcmBytes.size(); i += 4) {
            const auto left = static_cast<std::int16_t>(packet.pcmBytes[i] | packet.pcmBytes[i + 1] << 8);
            const auto right = static_cast<std::int16_t>(packet.pcmBytes[i + 2] | packet.pcmBytes[i + 3] << 8);
            loudestLeft = std::max<std::int16_t>(loudestLeft, static_cast<std::int16_t>(std::abs(left)));
            loudestRight = std::max<std::int16_t>(loudestRight, static_cast<std::int16_t>(std::abs(right)));
        }
        // The mono file plays on both sides.
        silentOnBothSides += loudestLeft < 5000 || loudestRight < 5000 ? 1 : 0;
    }
    // Up to two such packets are tolerated, for example at start-up.
    EXPECT_LE(silentOnBothSides, 2);
}

TEST_F(TeacherAudio, ALinkLostDuringTheRunExitsThree) {
    // The run is set for 3 s, so the close comes mid-run, right after the first audio packet has
    // been recorded.
    const auto [status, report] = stream({"--duration", "3", "--audio", "tone"}, [this] {
        events_->waitFor([](const Recorder& r) { return !r.ravivAvav.empty(); });
        server_->close();
    });
    // Exit status 3 is the one expected when the link is lost, unlike the 0 of a run that closes
    // its own link.
    EXPECT_EQ(status, 3) << report;
}

} // namespace
} // namespace tevorin
