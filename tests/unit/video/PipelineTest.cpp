/*
 * Drives StudentVideoPipeline through fakes to pin down its ordering and timing rules. Each
 * ingested packet is queued on a manual executor and handled only when run() drains it. Timers
 * advance on a manual clock. Images carry their frame number as their width, so each expectation
 * lists which frames were shown and with which delivery generation. The tests cover several
 * behaviours. The keyframe gate and throttled keyframe requests come first, then implicit start on
 * an idle pipeline and switching from unicast to multicast. They go on to audio-synchronised
 * display, with its window, queue cap and flush rules. Relay timestamps, JPEG handling, and
 * backlog limits by count and bytes are checked. Cancellation by stop or destruction while a
 * decode is running is checked last.
 */
#include "video/StudentVideoPipeline.hpp"

#include "fakes/ManualClock.hpp"
#include "fakes/ManualExecutor.hpp"
#include "fakes/ManualTimerFactory.hpp"
#include "net/RelayFramePacket.hpp"
#include "net/StreamPackets.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace tevorin::video {
namespace {

// An image whose width names the frame it came from.
DecodedImage imageWithID(int id) {
    // The pixel buffer holds id*4 bytes for a row id pixels wide. make's result is dereferenced
    // unchecked, so every id a test uses must be one it accepts.
    return *DecodedImage::make(id, 1, id * 4, std::make_shared<const util::Bytes>(static_cast<std::size_t>(id) * 4));
}

// Decodes an access unit into an image whose width is the unit's first byte.
class FakeFrameDecoder final : public FrameDecoder {
public:
    void start(ImageHandler onImage) override {
        ++starts;
        onImage_ = std::move(onImage);
    }
    void stop() override {
        ++stops;
        onImage_ = nullptr;
    }
    std::optional<PictureSize> declaredPictureSize(util::ByteView, std::optional<util::ByteView>) const override {
        return std::nullopt;
    }
    void decode(util::ByteView accessUnit, bool isKeyframe, std::optional<util::ByteView> sps,
                std::optional<util::ByteView> pps) override {
        // The first byte of the access unit is the frame number set by h264() and largeKeyframe(),
        // so `decoded` lists frames in decode order.
        decoded.push_back(accessUnit[0]);
        if (onDecode) onDecode();
        lastKey = isKeyframe;
        lastHadParameterSets = sps.has_value() && pps.has_value();
        // The image is delivered synchronously, inside decode, and only between start and stop.
        if (onImage_) onImage_(imageWithID(accessUnit[0]));
    }
    int starts = 0;
    int stops = 0;
    std::vector<int> decoded;
    bool lastKey = false;
    bool lastHadParameterSets = false;
    std::function<void()> onDecode; // runs inside decode(), as work arriving meanwhile would

private:
    ImageHandler onImage_;
};

// Decodes a JPEG into an image whose width is the byte after FF D8; fails when that byte is 0.
class FakeStillImageDecoder final : public StillImageDecoder {
public:
    std::optional<PictureSize> declaredPictureSize(std::span<const std::uint8_t>) const override {
        return std::nullopt;
    }
    std::optional<DecodedImage> decode(std::span<const std::uint8_t> data) override {
        ++calls;
        // Byte 2 is the id placed after FF D8 by jpeg(). An id of 0 stands for an undecodable
        // picture, so the pipeline's failure path can be tested.
        if (data[2] == 0) return std::nullopt;
        return imageWithID(data[2]);
    }
    int calls = 0;
};

class FakeMulticastReceiver final : public multicast::MulticastReceiver {
public:
    void startReceiver(std::uint16_t p, std::function<void(util::Bytes)> handler) override {
        ++starts;
        port = p;
        onData = std::move(handler);
        running = true;
    }
    void setAllowedSource(std::optional<std::string>) override {}
    void setRepairHandler(OnRepair) override {}
    void setMessageKey(std::optional<MessageKey>) override {}
    void stop() override {
        ++stops;
        running = false;
    }
    bool isRunning() const override { return running; }
    int starts = 0;
    int stops = 0;
    std::uint16_t port = 0;
    bool running = false;
    std::function<void(util::Bytes)> onData;
};

struct Shown {
    int id;
    std::uint64_t kioskGen;
    bool operator==(const Shown&) const = default;
};

util::Bytes h264(int id, bool key) {
    // Parameter sets go only with keyframes, which lets a test check that a keyframe is decoded
    // together with them.
    const util::Bytes payload{static_cast<std::uint8_t>(id), 0x65};
    const util::Bytes sps{0x67, 1};
    const util::Bytes pps{0x68, 2};
    return *net::StreamPackets::packH264Frame(payload, key, key ? std::optional<util::ByteView>(sps) : std::nullopt,
                                              key ? std::optional<util::ByteView>(pps) : std::nullopt);
}
util::Bytes keyframe(int id) {
    return h264(id, true);
}
util::Bytes pframe(int id) {
    return h264(id, false);
}
// A keyframe of `size` bytes whose image width is `id`.
util::Bytes largeKeyframe(int id, std::size_t size) {
    util::Bytes payload(size, 0x65);
    payload[0] = static_cast<std::uint8_t>(id);
    const util::Bytes sps{0x67, 1};
    const util::Bytes pps{0x68, 2};
    return *net::StreamPackets::packH264Frame(payload, true, sps, pps);
}
util::Bytes jpeg(int id) {
    return {0xFF, 0xD8, static_cast<std::uint8_t>(id), 0xFF, 0xD9};
}
util::Bytes relay(const util::Bytes& inner, std::uint64_t timestampUs) {
    net::RelayFramePacket packet;
    packet.seq = 7;
    packet.timestampUs = timestampUs;
    packet.innerFZHV = inner;
    return packet.pack();
}

class PipelineTest : public ::testing::Test {
protected:
    // The audio position the sync tests start from, in microseconds like the frame timestamps
    // compared against it.
    static constexpr std::uint64_t audioStart = 50'000'000;

    PipelineTest() {
        pipeline = StudentVideoPipeline::create({
            .decodeQueue = queue,
            .decoder = decoder,
            .stillImageDecoder = stillDecoder,
            .multicastVideo = receiver,
            .clock = clock,
            .timers = timers,
            .deliveryGenerationProvider = [this] { return kioskGen; },
            .audioClockProvider = [this] { return audioClock; },
            .onDecodedImage =
                [this](DecodedImage image, std::uint64_t k) {
                    shown.push_back({image.width(), k});
                },
        });
        pipeline->onFirstFrameArrived.connect([this] { ++firstFrames; });
        pipeline->onKeyframeNeeded.connect([this] { ++keyframeRequests; });
    }

    void run() { queue->runUntilIdle(); }
    void ingest(util::Bytes data, std::optional<std::uint64_t> t = std::nullopt) {
        pipeline->ingestFrame(std::move(data), t);
        run();
    }
    // Moves the clock in whole sync ticks, running the decode queue after each one.
    void tick(int count = 1) {
        // Each tick fires the sync timer. Running the queue afterwards lets any work it posted
        // finish before the next expectation.
        timers.advance(StudentVideoPipeline::syncTickSeconds * count, [this] { run(); });
    }
    void startedWithReference() {
        pipeline->startUnicast();
        run();
        // The keyframe sets the decoder's reference. Clearing `shown` leaves later expectations
        // with only new images, while `decoded` still begins with 1.
        ingest(keyframe(1));
        shown.clear();
    }

    platform::fake::ManualClock clock;
    platform::fake::ManualTimerFactory timers{clock};
    std::shared_ptr<platform::fake::ManualExecutor> queue = std::make_shared<platform::fake::ManualExecutor>();
    std::shared_ptr<FakeFrameDecoder> decoder = std::make_shared<FakeFrameDecoder>();
    std::shared_ptr<FakeStillImageDecoder> stillDecoder = std::make_shared<FakeStillImageDecoder>();
    std::shared_ptr<FakeMulticastReceiver> receiver = std::make_shared<FakeMulticastReceiver>();
    std::uint64_t kioskGen = 3;
    std::optional<std::uint64_t> audioClock;
    std::vector<Shown> shown;
    int firstFrames = 0;
    int keyframeRequests = 0;
    std::shared_ptr<StudentVideoPipeline> pipeline;
};

TEST_F(PipelineTest, PredictedFramesWithoutReferenceAreDroppedAndRequestKeyframeThrottled) {
    pipeline->startUnicast();
    run();
    // With no reference, predicted frames are dropped. The first two raise no request, and the
    // third raises one.
    ingest(pframe(1));
    ingest(pframe(2));
    EXPECT_EQ(keyframeRequests, 0);
    ingest(pframe(3));
    EXPECT_EQ(keyframeRequests, 1);
    // At 1.4 s the request is still throttled. After 0.1 s more, a second request goes out.
    clock.advance(1.4);
    ingest(pframe(4));
    EXPECT_EQ(keyframeRequests, 1);
    clock.advance(0.1);
    ingest(pframe(5));
    EXPECT_EQ(keyframeRequests, 2);
    EXPECT_TRUE(decoder->decoded.empty());
    EXPECT_TRUE(shown.empty());

    // A keyframe opens the gate, and the predicted frame right after it decodes.
    ingest(keyframe(6));
    ingest(pframe(7));
    EXPECT_EQ(decoder->decoded, (std::vector<int>{6, 7}));
    EXPECT_EQ(shown, (std::vector<Shown>{{6, 3}, {7, 3}}));
    // The start here was explicit, so the first-frame signal is not raised.
    EXPECT_EQ(firstFrames, 0);
}

TEST_F(PipelineTest, KeyframeWhileIdleStartsUnicastImplicitlyOnce) {
    ingest(pframe(1));
    EXPECT_EQ(decoder->starts, 0);
    EXPECT_EQ(firstFrames, 0);

    // Only the keyframe starts the idle pipeline, and the second keyframe does not start the
    // decoder again. Starting this way never touches the multicast receiver.
    ingest(keyframe(2));
    ingest(keyframe(3));
    ingest(pframe(4));
    EXPECT_EQ(decoder->starts, 1);
    EXPECT_EQ(firstFrames, 1);
    EXPECT_EQ(shown, (std::vector<Shown>{{2, 3}, {3, 3}, {4, 3}}));
    EXPECT_EQ(receiver->starts, 0);
}

TEST_F(PipelineTest, KeyframeIsDecodedWithItsParameterSets) {
    ingest(keyframe(2));
    EXPECT_TRUE(decoder->lastKey);
    EXPECT_TRUE(decoder->lastHadParameterSets);
}

TEST_F(PipelineTest, FrameIngestedBeforeStopAndHandledAfterIsDropped) {
    startedWithReference();
    // Both packets are queued before the stop but handled after it. Neither may reach a decoder or
    // show an image.
    pipeline->ingestFrame(keyframe(2), std::nullopt);
    pipeline->ingestFrame(jpeg(9), std::nullopt);
    pipeline->stop();
    run();
    EXPECT_EQ(decoder->decoded, (std::vector<int>{1}));
    EXPECT_EQ(stillDecoder->calls, 0);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(decoder->stops, 1);

    // Ingested after the stop: restarts implicitly.
    ingest(keyframe(3));
    EXPECT_EQ(firstFrames, 1);
    EXPECT_EQ(shown, (std::vector<Shown>{{3, 3}}));
}

TEST_F(PipelineTest, StartMulticastWhileUnicastRestartsDecoderAndReceiverOnce) {
    startedWithReference();
    // The frame is 100 ms ahead of audio, so it waits behind the one sync timer.
    audioClock = audioStart;
    ingest(keyframe(2), audioStart + 100'000); // waits in the sync queue
    ASSERT_EQ(timers.activeCount(), 1U);

    pipeline->startMulticast();
    run();
    EXPECT_EQ(decoder->starts, 2);
    EXPECT_EQ(receiver->starts, 1);
    EXPECT_EQ(receiver->port, 7100);
    EXPECT_EQ(timers.activeCount(), 0U);
    // The restart also reset the keyframe gate, so this predicted frame is dropped.
    ingest(pframe(3)); // the gate was reset
    EXPECT_EQ(decoder->decoded, (std::vector<int>{1, 2}));

    // A second multicast start while already in multicast restarts nothing.
    pipeline->startMulticast();
    run();
    EXPECT_EQ(decoder->starts, 2);
    EXPECT_EQ(receiver->starts, 1);

    audioClock.reset();
    // With the audio clock gone, multicast data is shown at once.
    receiver->onData(keyframe(4));
    run();
    EXPECT_EQ(shown, (std::vector<Shown>{{4, 3}}));

    pipeline->stop();
    run();
    EXPECT_FALSE(receiver->running);
}

TEST_F(PipelineTest, MulticastGarbageNeverCrowdsOutTheNextPicture) {
    pipeline->startMulticast();
    run();
    // Arrives faster than the decode queue runs: only what could be a picture may take a place.
    for (std::size_t i = 0; i < StudentVideoPipeline::maxQueuedPackets + 10; ++i)
        receiver->onData(util::Bytes{static_cast<std::uint8_t>(i), 'x', 'y', 'z', 0, 1, 2});
    // Data that cannot be a picture is dropped before taking a queue place. Even more packets than
    // maxQueuedPackets leave the queue empty, so the real keyframe after them is not refused.
    EXPECT_EQ(queue->pendingCount(), 0U);
    receiver->onData(keyframe(4));
    run();
    EXPECT_EQ(shown, (std::vector<Shown>{{4, 3}}));
}

TEST_F(PipelineTest, StartForActiveModeKeepsDecoderSession) {
    startedWithReference();
    // Starting unicast again while in unicast keeps the decoder session and its reference, so the
    // predicted frame still decodes.
    pipeline->startUnicast();
    run();
    ingest(pframe(2));
    EXPECT_EQ(decoder->starts, 1);
    EXPECT_EQ(decoder->decoded, (std::vector<int>{1, 2}));
}

struct SyncCase {
    std::int64_t aheadUs;
    bool queued;
};

class PipelineSyncBoundaryTest : public PipelineTest, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(PipelineSyncBoundaryTest, ShowsAtOnceOrQueuesByDistanceAhead) {
    startedWithReference();
    audioClock = audioStart;
    // The frame's timestamp is audioStart plus aheadUs. The table puts the queueing window above
    // 12 ms ahead and up to 220 ms ahead. A frame exactly 12 ms ahead, one more than 220 ms ahead,
    // or 5 ms behind is shown at once.
    ingest(keyframe(2), static_cast<std::uint64_t>(static_cast<std::int64_t>(audioStart) + GetParam().aheadUs));
    if (GetParam().queued) {
        EXPECT_TRUE(shown.empty());
        EXPECT_EQ(timers.activeCount(), 1U);
        *audioClock += static_cast<std::uint64_t>(GetParam().aheadUs);
        tick();
        EXPECT_EQ(shown, (std::vector<Shown>{{2, 3}}));
        EXPECT_EQ(timers.activeCount(), 0U);
    } else {
        EXPECT_EQ(shown, (std::vector<Shown>{{2, 3}}));
        EXPECT_EQ(timers.activeCount(), 0U);
    }
}

// Each boundary is paired with the value one microsecond past it.
INSTANTIATE_TEST_SUITE_P(Boundaries, PipelineSyncBoundaryTest,
                         ::testing::Values(SyncCase{12000, false}, SyncCase{12001, true}, SyncCase{220000, true},
                                           SyncCase{220001, false}, SyncCase{-5000, false}));

TEST_F(PipelineTest, NinthQueuedFramePushesOldestOut) {
    startedWithReference();
    audioClock = audioStart;
    // Frames 10 to 18 sit 20 to 28 ms ahead. All are inside the window, so all queue, and the
    // ninth pushes frame 10 out.
    const auto at = [](int i) { return audioStart + 20'000 + static_cast<std::uint64_t>(i) * 1000; };
    for (int i = 0; i < 9; ++i)
        ingest(keyframe(10 + i), at(i));
    EXPECT_TRUE(shown.empty());

    // With audio 12 ms behind frame 10's time, only frame 10 would be due. Since it was pushed
    // out, nothing shows.
    audioClock = at(0) - 12'000; // only the first frame would be due
    tick();
    EXPECT_TRUE(shown.empty());
    audioClock = at(1) - 12'000;
    tick();
    EXPECT_EQ(shown, (std::vector<Shown>{{11, 3}}));
}

TEST_F(PipelineTest, TwoFramesDueInOneTickShowOnlyTheNewer) {
    startedWithReference();
    audioClock = audioStart;
    // At audio +40 ms both frames 2 and 3 are due, and only the newer one, 3, is shown. Frame 4 is
    // 60 ms ahead, keeps the timer alive, and shows once audio reaches it.
    ingest(keyframe(2), audioStart + 30'000);
    ingest(keyframe(3), audioStart + 40'000);
    ingest(keyframe(4), audioStart + 100'000);
    tick();
    EXPECT_TRUE(shown.empty());

    audioClock = audioStart + 40'000;
    tick();
    EXPECT_EQ(shown, (std::vector<Shown>{{3, 3}}));
    EXPECT_EQ(timers.activeCount(), 1U);
    audioClock = audioStart + 100'000;
    tick();
    EXPECT_EQ(shown, (std::vector<Shown>{{3, 3}, {4, 3}}));
    EXPECT_EQ(timers.activeCount(), 0U);
}

struct FlushCase {
    const char* name;
    bool withTimestamp;
    bool withAudio;
};

class PipelineFlushTest : public PipelineTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(PipelineFlushTest, UntimedFrameIsShownAtOnceAndFlushesQueue) {
    startedWithReference();
    audioClock = audioStart;
    ingest(keyframe(2), audioStart + 100'000);
    if (!GetParam().withAudio) audioClock.reset();
    // A frame without a timestamp, or arriving with no audio clock, is shown at once and discards
    // the queued frame 2. Later ticks show nothing more.
    ingest(keyframe(3), GetParam().withTimestamp ? std::optional(audioStart + 100'000) : std::nullopt);
    EXPECT_EQ(shown, (std::vector<Shown>{{3, 3}}));
    EXPECT_EQ(timers.activeCount(), 0U);
    audioClock = audioStart + 100'000;
    tick(5);
    EXPECT_EQ(shown, (std::vector<Shown>{{3, 3}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, PipelineFlushTest,
                         ::testing::Values(FlushCase{"NoTimestamp", false, true}, FlushCase{"NoAudio", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipelineTest, AudioGoingAwayShowsNewestQueuedFrameAndDropsTheRest) {
    startedWithReference();
    audioClock = audioStart;
    ingest(keyframe(2), audioStart + 30'000);
    ingest(keyframe(3), audioStart + 40'000);
    // When the audio clock disappears with frames queued, the next tick shows only the newest
    // queued frame and stops the timer.
    audioClock.reset();
    tick();
    EXPECT_EQ(shown, (std::vector<Shown>{{3, 3}}));
    EXPECT_EQ(timers.activeCount(), 0U);
}

TEST_F(PipelineTest, StopDiscardsQueuedFrames) {
    startedWithReference();
    audioClock = audioStart;
    ingest(keyframe(2), audioStart + 30'000);
    // The stop empties the sync queue and cancels its timer, so nothing shows even after the
    // frame's time has come.
    pipeline->stop();
    run();
    audioClock = audioStart + 30'000;
    tick(3);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(timers.activeCount(), 0U);
}

struct RelayCase {
    const char* name;
    std::int64_t packetAheadUs;
    std::optional<std::int64_t> explicitAheadUs;
    bool queued;
};

class PipelineRelayTest : public PipelineTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(PipelineRelayTest, RelayTimestampAppliesOnlyWithoutExplicitOne) {
    const auto clockPlus = [](std::int64_t ahead) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(audioStart) + ahead);
    };
    startedWithReference();
    audioClock = audioStart;
    std::optional<std::uint64_t> explicitT;
    if (GetParam().explicitAheadUs) explicitT = clockPlus(*GetParam().explicitAheadUs);
    // The relay packet's own timestamp is used only when ingestFrame is given none. The inner
    // frame is decoded either way; only display timing changes.
    ingest(relay(keyframe(2), clockPlus(GetParam().packetAheadUs)), explicitT);
    EXPECT_EQ(decoder->decoded, (std::vector<int>{1, 2}));
    EXPECT_EQ(shown.empty(), GetParam().queued);
}

INSTANTIATE_TEST_SUITE_P(Cases, PipelineRelayTest,
                         ::testing::Values(RelayCase{"PacketTimestampUsed", 100'000, std::nullopt, true},
                                           RelayCase{"ExplicitWinsAndShows", 100'000, 0, false},
                                           RelayCase{"ExplicitWinsAndQueues", 0, 100'000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipelineTest, JpegBypassesDecoderAndGateAndCarriesIngestGeneration) {
    pipeline->startUnicast();
    run();
    // JPEGs take the generation current when they are ingested, 4 here. H.264 images keep the one
    // sampled when the decoder started, 3.
    kioskGen = 4;
    ingest(jpeg(5));
    EXPECT_EQ(shown, (std::vector<Shown>{{5, 4}}));
    EXPECT_TRUE(decoder->decoded.empty());
    // A JPEG neither sets a reference nor opens the H.264 keyframe gate.
    ingest(pframe(6)); // the gate still waits for a keyframe
    EXPECT_TRUE(decoder->decoded.empty());
    ingest(keyframe(7)); // H.264 images keep the generation sampled at decoder start
    EXPECT_EQ(shown.back(), (Shown{7, 3}));
}

TEST_F(PipelineTest, JpegWhileIdleStartsImplicitlyAndUndecodableJpegIsDropped) {
    // An undecodable JPEG still starts the idle pipeline, once, but shows nothing. The next good
    // JPEG shows without another first-frame signal.
    ingest(jpeg(0));
    EXPECT_EQ(firstFrames, 1);
    EXPECT_TRUE(shown.empty());
    ingest(jpeg(5));
    EXPECT_EQ(shown, (std::vector<Shown>{{5, 3}}));
    EXPECT_EQ(firstFrames, 1);
}

TEST_F(PipelineTest, MalformedPacketsAreDroppedWithoutStarting) {
    ingest({});
    // Packets that are empty, a bare FF D8, six bytes with an empty body, or unrecognised bytes
    // are dropped. None of them starts the pipeline or reaches a decoder.
    ingest({0xFF, 0xD8});
    ingest({'F', 'Z', 'T', '2', 0, 0});
    ingest({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    EXPECT_EQ(firstFrames, 0);
    EXPECT_EQ(decoder->starts, 0);
    EXPECT_EQ(stillDecoder->calls, 0);
}

TEST_F(PipelineTest, DecodeErrorDropsReferenceAndRequestsKeyframe) {
    startedWithReference();
    // A decode error drops the reference and requests a keyframe. A second error within the
    // throttle window adds no request, and only a new keyframe lets predicted frames through
    // again.
    decoder->onDecodeError.emit();
    run();
    EXPECT_EQ(keyframeRequests, 1);
    ingest(pframe(2));
    EXPECT_EQ(decoder->decoded, (std::vector<int>{1}));
    decoder->onDecodeError.emit(); // within the throttle window
    run();
    EXPECT_EQ(keyframeRequests, 1);
    ingest(keyframe(3));
    ingest(pframe(4));
    EXPECT_EQ(decoder->decoded, (std::vector<int>{1, 3, 4}));
}

TEST_F(PipelineTest, BacklogBeyondBoundDropsPacketsAndReference) {
    startedWithReference();
    // The queue takes at most maxQueuedPackets packets. The other five are dropped, and with them
    // the reference, since the frames that follow would depend on lost data.
    for (std::size_t i = 0; i < StudentVideoPipeline::maxQueuedPackets + 5; ++i) {
        pipeline->ingestFrame(pframe(2), std::nullopt);
    }
    EXPECT_EQ(queue->pendingCount(), StudentVideoPipeline::maxQueuedPackets);
    run();
    EXPECT_EQ(decoder->decoded.size(), 1 + StudentVideoPipeline::maxQueuedPackets);
    ingest(pframe(3)); // follows the lost packets: waits for a keyframe
    // The last decoded frame is still one of the queued frames 2, not frame 3.
    EXPECT_EQ(decoder->decoded.back(), 2);
    ingest(keyframe(4));
    ingest(pframe(5));
    EXPECT_EQ(decoder->decoded.back(), 5);
}

TEST_F(PipelineTest, BacklogBeyondByteBoundDropsPacketsAndReference) {
    startedWithReference();
    // A teacher's large keyframe passes; the fifth of these would pass the count but not the bytes.
    constexpr std::size_t size = 15 * 1024 * 1024;
    // Four 15 MiB keyframes fit under maxQueuedBytes and a fifth would not. Keyframe 6 is dropped
    // although the count limit would allow it.
    static_assert(4 * size <= StudentVideoPipeline::maxQueuedBytes && 5 * size > StudentVideoPipeline::maxQueuedBytes);
    for (int id = 2; id <= 6; ++id)
        pipeline->ingestFrame(largeKeyframe(id, size), std::nullopt);
    EXPECT_EQ(queue->pendingCount(), 4U);
    pipeline->ingestFrame(pframe(7), std::nullopt); // follows the dropped keyframe: waits for another
    run();
    // Frame 7 followed the dropped keyframe, so it is held back like any frame without a
    // reference.
    EXPECT_EQ(decoder->decoded, (std::vector<int>{1, 2, 3, 4, 5}));

    // Handled packets give their bytes back.
    ingest(largeKeyframe(8, size));
    ingest(pframe(9));
    EXPECT_EQ(decoder->decoded, (std::vector<int>{1, 2, 3, 4, 5, 8, 9}));
}

struct CancelCase {
    const char* name;
    bool destroy; // the pipeline goes away instead of stopping
};

class PipelineCancelTest : public PipelineTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(PipelineCancelTest, StopOrDestructionDuringADecodeSkipsEveryQueuedPacket) {
    startedWithReference();
    // Sixty packets, alternating keyframes and JPEGs, wait in the queue before any is handled.
    for (int i = 0; i < 60; ++i)
        pipeline->ingestFrame(i % 2 == 0 ? keyframe(2 + i) : jpeg(2 + i), std::nullopt);
    // Arrives from another thread while the first queued packet decodes.
    decoder->onDecode = [this] {
        decoder->onDecode = nullptr;
        if (GetParam().destroy) {
            pipeline.reset();
        } else {
            pipeline->stop();
        }
    };
    run();
    // Only frame 2 reached the decoder, no JPEG was decoded, and every queued task still ran and
    // drained the queue.
    EXPECT_EQ(decoder->decoded, (std::vector<int>{1, 2}));
    EXPECT_EQ(stillDecoder->calls, 0);
    EXPECT_EQ(queue->pendingCount(), 0U);
    if (GetParam().destroy) return;
    // With a stop, the image frame 2 produces during its own decode is not shown. When the
    // pipeline is destroyed, `shown` is not checked.
    EXPECT_TRUE(shown.empty()); // the stop also holds back the picture that was being decoded

    // The skipped packets left no backlog behind: a full queue's worth still fits.
    for (std::size_t i = 0; i < StudentVideoPipeline::maxQueuedPackets; ++i)
        pipeline->ingestFrame(keyframe(3), std::nullopt);
    // The skipped packets released their queue places, so a full maxQueuedPackets still fits.
    EXPECT_EQ(queue->pendingCount(), StudentVideoPipeline::maxQueuedPackets);
}

INSTANTIATE_TEST_SUITE_P(Cases, PipelineCancelTest,
                         ::testing::Values(CancelCase{"Stop", false}, CancelCase{"Destruction", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipelineTest, WorkQueuedAfterPipelineIsGoneDoesNothing) {
    pipeline->startUnicast();
    // Both the start and the frame are queued work. Destroying the pipeline before the queue runs
    // means the decoder is never started and nothing is shown.
    pipeline->ingestFrame(keyframe(1), std::nullopt);
    pipeline.reset();
    run();
    EXPECT_EQ(decoder->starts, 0);
    EXPECT_TRUE(shown.empty());
}

} // namespace
} // namespace tevorin::video
