/*
 * Checks that oversized pictures are refused from their declared size alone. SpsWriter
 * hand-encodes H.264 sequence parameter sets, and jpegDeclaring patches a JPEG's SOF0 header, so
 * sizes up to 8192 can be declared without encoding such pictures. A parameterised table runs
 * these headers through each decoder's declaredPictureSize and isPictureSizeAllowed. A test
 * against real libx264 output confirms the reader on an encoder's own header. The pipeline tests
 * wrap the real decoders in counters, then feed oversized keyframes into a live stream. They
 * confirm such a picture is never decoded, gets one log line and one keyframe request per burst,
 * and drops the reference until the next good keyframe.
 */
#include "fakes/ManualClock.hpp"
#include "fakes/ManualExecutor.hpp"
#include "fakes/ManualTimerFactory.hpp"
#include "fakes/RecordingDiagSink.hpp"
#include "net/StreamPackets.hpp"
#include "unit/video/H264TestStream.hpp"
#include "unit/video/JpegFixture.hpp"
#include "video/H264Decoder.hpp"
#include "video/H264SpsReader.hpp"
#include "video/JpegDecoder.hpp"
#include "video/PictureLimits.hpp"
#include "video/StudentVideoPipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace tevorin::video {
namespace {

using tevorin::test_support::makeJpeg;

// Writes an SPS NAL unit bit by bit, with emulation prevention, as an encoder would.
class SpsWriter {
public:
    // Appends the low `count` bits of `value`, most significant first, one bool per bit.
    void bits(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i)
            bitsOut_.push_back(((value >> i) & 1U) != 0);
    }
    void ue(std::uint32_t value) {
        // Unsigned Exp-Golomb: the bits of value+1, preceded by as many zeros as there are bits
        // after its leading one. For example, 3 gives code 4 (binary 100), length 2, written as
        // 00100.
        const std::uint64_t code = std::uint64_t{value} + 1;
        int length = 0;
        while ((code >> (length + 1)) != 0)
            ++length;
        bits(0, length);
        bits(static_cast<std::uint32_t>(code), length + 1);
    }
    // Signed Exp-Golomb mapping: positive v becomes 2v-1 and zero or negative v becomes -2v. So
    // se(4) writes ue(7) and se(-12) writes ue(24).
    void se(std::int32_t value) { ue(value > 0 ? static_cast<std::uint32_t>(2 * value - 1) : 2U * -value); }
    util::Bytes finish() {
        // The stop bit followed by zero padding to a byte boundary ends the RBSP. Without it, a
        // reader could run off the last field.
        bits(1, 1); // rbsp_stop_one_bit
        while (bitsOut_.size() % 8 != 0)
            bitsOut_.push_back(false);
        // 0x67 is the NAL header byte of a sequence parameter set. It is written ahead of the
        // payload and is not counted for emulation prevention.
        util::Bytes unit{0x67};
        int zeros = 0;
        for (std::size_t i = 0; i < bitsOut_.size(); i += 8) {
            std::uint8_t byte = 0;
            for (std::size_t b = 0; b < 8; ++b)
                byte = static_cast<std::uint8_t>((byte << 1) | (bitsOut_[i + b] ? 1 : 0));
            // After two zero bytes, any byte 0 to 3 gets a 0x03 inserted before it, so the payload
            // never forms a start code. The inserted byte resets the zero run.
            if (zeros >= 2 && byte <= 3) {
                unit.push_back(3);
                zeros = 0;
            }
            unit.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return unit;
    }

private:
    std::vector<bool> bitsOut_;
};

// Baseline profile, progressive: the size is whole macroblocks.
util::Bytes baselineSps(int width, int height) {
    SpsWriter w;
    // The first three bytes are profile_idc, the constraint flags with reserved bits, and
    // level_idc. Profile 66 needs none of the High-profile chroma or scaling fields.
    w.bits(66, 8);
    w.bits(0, 8);
    w.bits(51, 8);
    w.ue(0); // sps id
    w.ue(0); // log2_max_frame_num_minus4
    w.ue(2); // pic_order_cnt_type
    w.ue(1); // max_num_ref_frames
    // gaps_in_frame_num_value_allowed_flag. pic_order_cnt_type 2 carries no further fields before
    // it.
    w.bits(0, 1);
    // The size is given in macroblocks minus one. For 7680 by 4320 that is 479 and 269, so width
    // and height must be multiples of 16 here.
    w.ue(static_cast<std::uint32_t>(width / 16 - 1));
    w.ue(static_cast<std::uint32_t>(height / 16 - 1));
    w.bits(1, 1); // frame_mbs_only_flag
    w.bits(1, 1); // direct_8x8_inference_flag
    w.bits(0, 1); // no cropping
    w.bits(0, 1); // no VUI
    return w.finish();
}

// High profile with a scaling list, picture order type 1 and field coding (map units are pairs of rows).
util::Bytes highInterlacedSps(int width, int height) {
    SpsWriter w;
    w.bits(100, 8);
    w.bits(0, 8);
    w.bits(51, 8);
    w.ue(0);
    // Profile 100 adds chroma format, bit depths, transform bypass and scaling matrices, which a
    // reader must skip to reach the size.
    w.ue(1); // chroma_format_idc 4:2:0
    w.ue(0); // bit depths
    w.ue(0);
    w.bits(0, 1); // qpprime_y_zero_transform_bypass_flag
    w.bits(1, 1); // seq_scaling_matrix_present_flag
    w.bits(1, 1); // the first list is sent: two deltas, then 0 ends it early
    // Deltas count from 8: 8+4 gives 12, and 12-12 gives a next scale of 0, which ends the list
    // after two entries. The seven later list flags are sent as absent.
    w.se(4);
    w.se(-12);
    for (int i = 1; i < 8; ++i)
        w.bits(0, 1);
    w.ue(0);
    w.ue(1); // pic_order_cnt_type 1
    // delta_pic_order_always_zero_flag is 0, so the offsets that follow are present. They are
    // offset_for_non_ref_pic -2, offset_for_top_to_bottom_field 3, a cycle of 2 with offsets 1 and
    // -1, then max_num_ref_frames 4 and gaps flag 0.
    w.bits(0, 1);
    w.se(-2);
    w.se(3);
    w.ue(2);
    w.se(1);
    w.se(-1);
    w.ue(4);
    w.bits(0, 1);
    w.ue(static_cast<std::uint32_t>(width / 16 - 1));
    // With frame_mbs_only_flag 0, each map unit is a pair of macroblock rows, so height/32-1 is
    // written. For 4320 that is 134, and the reader must double (134+1)*16 to get 4320 back.
    w.ue(static_cast<std::uint32_t>(height / 32 - 1));
    w.bits(0, 1); // frame_mbs_only_flag: field pairs
    w.bits(0, 1); // mb_adaptive_frame_field_flag
    // direct_8x8_inference_flag set, then no cropping and no VUI.
    w.bits(1, 1);
    w.bits(0, 1);
    w.bits(0, 1);
    return w.finish();
}

// The small JPEG with another size in its baseline frame header (SOF0: FF C0, length, precision, height, width).
util::Bytes jpegDeclaring(int width, int height) {
    // Starts from a real 16 by 16 picture. The scan data still fits that size, so only
    // declaredPictureSize is meaningful on the result.
    util::Bytes jpeg = makeJpeg(16, 16);
    // The SOF0 layout puts the two length bytes at i+2, precision at i+4, height at i+5 and width
    // at i+7, all big-endian.
    for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            return jpeg;
        }
    }
    return {};
}

enum class Kind { h264, jpeg };

struct LimitCase {
    const char* name;
    Kind kind;
    std::function<util::Bytes()> header; // an SPS or a whole JPEG
    PictureSize declared;
    bool allowed;
};

class PictureLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(PictureLimitTest, DeclaredSizeIsReadWithoutDecodingAndJudged) {
    const LimitCase& c = GetParam();
    const util::Bytes header = c.header();
    ASSERT_FALSE(header.empty());
    // The H.264 case passes an empty access unit and the bare SPS as the separate parameter set.
    // The JPEG case passes the whole file.
    const std::optional<PictureSize> size = c.kind == Kind::h264
                                                ? H264Decoder().declaredPictureSize({}, util::ByteView(header))
                                                : JpegDecoder().declaredPictureSize(header);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, c.declared);
    // Across the table, 7680 by 4320 is accepted in either orientation. One more macroblock of
    // width, one more pixel or map unit of height, 8192 by 4096, and 8192 square are all refused.
    EXPECT_EQ(isPictureSizeAllowed(*size), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PictureLimitTest,
    ::testing::Values(
        LimitCase{"H264At8K", Kind::h264, [] { return baselineSps(7680, 4320); }, {7680, 4320}, true},
        LimitCase{"H264At8KPortrait", Kind::h264, [] { return baselineSps(4320, 7680); }, {4320, 7680}, true},
        LimitCase{"H264OneMacroblockWider", Kind::h264, [] { return baselineSps(7696, 4320); }, {7696, 4320}, false},
        LimitCase{"H264SameAreaButTooLong", Kind::h264, [] { return baselineSps(8192, 4096); }, {8192, 4096}, false},
        LimitCase{"H264Square8192", Kind::h264, [] { return baselineSps(8192, 8192); }, {8192, 8192}, false},
        LimitCase{
            "H264HighInterlacedAt8K", Kind::h264, [] { return highInterlacedSps(7680, 4320); }, {7680, 4320}, true},
        LimitCase{
            "H264HighInterlacedTaller", Kind::h264, [] { return highInterlacedSps(7680, 4352); }, {7680, 4352}, false},
        LimitCase{"JpegAt8K", Kind::jpeg, [] { return jpegDeclaring(7680, 4320); }, {7680, 4320}, true},
        LimitCase{"JpegOnePixelTaller", Kind::jpeg, [] { return jpegDeclaring(7680, 4321); }, {7680, 4321}, false},
        LimitCase{"JpegSquare8192", Kind::jpeg, [] { return jpegDeclaring(8192, 8192); }, {8192, 8192}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PictureLimitTest, ReadsTheSizeOfARealEncodersSequenceParameterSet) {
    // The option string asks libx264 for CABAC, the 8x8 transform and a custom quantiser matrix.
    // That gives an SPS with High-profile fields rather than the hand-built ones. The test is
    // skipped when libavcodec lacks libx264.
    auto encoder = test_support::H264TestEncoder::create(80, 48, "cabac=1:8x8dct=1:cqm=jvt");
    if (!encoder) GTEST_SKIP() << "libavcodec has no libx264";
    const auto key = encoder->encode({10, 200, 10}, true);
    ASSERT_TRUE(key && !key->sps.empty());
    // 80 by 48 is five by three macroblocks, so no cropping is involved.
    EXPECT_EQ(readH264CodedPictureSize(key->sps), (PictureSize{80, 48}));
    // Found inside the access unit too, as the decoder looks for it.
    EXPECT_EQ(H264Decoder().declaredPictureSize(key->accessUnitWithParameterSets, std::nullopt), (PictureSize{80, 48}));
}

TEST(PictureLimitTest, CutShortOrWrongUnitsDeclareNothing) {
    const util::Bytes sps = baselineSps(7680, 4320);
    // Five bytes end inside the profile and level bytes, before the size fields.
    EXPECT_FALSE(readH264CodedPictureSize(util::ByteView(sps).first(5)));
    util::Bytes pps = sps;
    // 0x68 is the picture parameter set NAL header, so an otherwise valid SPS body must not be
    // read as one.
    pps[0] = 0x68;
    EXPECT_FALSE(readH264CodedPictureSize(pps));
    EXPECT_FALSE(readH264CodedPictureSize({}));
}

// Counts what reaches the real decoders behind it.
class CountingFrameDecoder final : public FrameDecoder {
public:
    CountingFrameDecoder() {
        // Forwards the inner decoder's error signal, so the pipeline reacts to real decode errors
        // as it would without the counter.
        inner_.onDecodeError.connect([this] { onDecodeError.emit(); });
    }
    void start(ImageHandler onImage) override { inner_.start(std::move(onImage)); }
    void stop() override { inner_.stop(); }
    std::optional<PictureSize> declaredPictureSize(util::ByteView data,
                                                   std::optional<util::ByteView> sps) const override {
        // Size queries are forwarded but not counted. The counters therefore show whether a
        // picture was decoded, not whether its header was read.
        return inner_.declaredPictureSize(data, sps);
    }
    void decode(util::ByteView data, bool key, std::optional<util::ByteView> sps,
                std::optional<util::ByteView> pps) override {
        // Every packet that reaches the real H.264 decoder is counted, including those it fails
        // on.
        ++calls;
        inner_.decode(data, key, sps, pps);
    }
    int calls = 0;

private:
    H264Decoder inner_;
};

class CountingStillImageDecoder final : public StillImageDecoder {
public:
    std::optional<PictureSize> declaredPictureSize(std::span<const std::uint8_t> data) const override {
        return inner_.declaredPictureSize(data);
    }
    std::optional<DecodedImage> decode(std::span<const std::uint8_t> data) override {
        ++calls;
        return inner_.decode(data);
    }
    int calls = 0;

private:
    JpegDecoder inner_;
};

class NoMulticast final : public multicast::MulticastReceiver {
public:
    // Does nothing and reports not running, so the pipeline only sees unicast packets in these
    // tests.
    void startReceiver(std::uint16_t, std::function<void(util::Bytes)>) override {}
    void setAllowedSource(std::optional<std::string>) override {}
    void setRepairHandler(OnRepair) override {}
    void setMessageKey(std::optional<MessageKey>) override {}
    void stop() override {}
    bool isRunning() const override { return false; }
};

struct RefusalCase {
    const char* name;
    // The refused packet, made from a valid keyframe of the running stream.
    std::function<util::Bytes(const test_support::EncodedFrame&)> oversized;
};

class PipelinePictureLimitTest : public ::testing::TestWithParam<RefusalCase> {
protected:
    PipelinePictureLimitTest() {
        // The audio clock provider returns nothing, so each decoded picture is handed on at once
        // rather than waiting on a sync timer. Only widths are recorded, and the delivery
        // generation is a constant 1.
        pipeline = StudentVideoPipeline::create({
            .decodeQueue = queue,
            .decoder = decoder,
            .stillImageDecoder = stillDecoder,
            .multicastVideo = std::make_shared<NoMulticast>(),
            .clock = clock,
            .timers = timers,
            .deliveryGenerationProvider = [] { return std::uint64_t{1}; },
            .audioClockProvider = [] { return std::nullopt; },
            .onDecodedImage = [this](DecodedImage image, std::uint64_t) { shown.push_back(image.width()); },
        });
        pipeline->onKeyframeNeeded.connect([this] { ++keyframeRequests; });
    }
    void ingest(util::Bytes packet) {
        pipeline->ingestFrame(std::move(packet), std::nullopt);
        queue->runUntilIdle();
    }
    int refusalLines() {
        const auto lines = diag.sink().lines();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            // Counts the diagnostic lines that carry the pipeline's refusal text, so a burst of
            // refusals can be shown to log one line.
            return line.find("超過上限") != std::string::npos;
        }));
    }

    platform::fake::ScopedDiagCapture diag;
    platform::fake::ManualClock clock;
    platform::fake::ManualTimerFactory timers{clock};
    std::shared_ptr<platform::fake::ManualExecutor> queue = std::make_shared<platform::fake::ManualExecutor>();
    std::shared_ptr<CountingFrameDecoder> decoder = std::make_shared<CountingFrameDecoder>();
    std::shared_ptr<CountingStillImageDecoder> stillDecoder = std::make_shared<CountingStillImageDecoder>();
    std::shared_ptr<StudentVideoPipeline> pipeline;
    std::vector<int> shown;
    int keyframeRequests = 0;
};

util::Bytes packKey(const test_support::EncodedFrame& frame, const util::Bytes& sps) {
    return *net::StreamPackets::packH264Frame(frame.accessUnit, true, util::ByteView(sps), util::ByteView(frame.pps));
}

TEST_P(PipelinePictureLimitTest, OversizedPictureIsRefusedUndecodedAndTheNextKeyframeShows) {
    auto encoder = test_support::H264TestEncoder::create(64, 48);
    if (!encoder) GTEST_SKIP() << "libavcodec has no libx264";
    const auto first = encoder->encode({200, 40, 40}, true);
    ASSERT_TRUE(first && first->key);
    pipeline->startUnicast();
    ingest(packKey(*first, first->sps));
    ASSERT_EQ(shown, (std::vector<int>{64}));
    // Sizes are read before decoding, so the counters must not move at all while oversized packets
    // arrive.
    const int decodesBefore = decoder->calls + stillDecoder->calls;

    // A burst of refused pictures: nothing decoded, one keyframe request, one log line.
    ingest(GetParam().oversized(*first));
    // The second packet of the burst still adds no log line and no keyframe request, because the
    // keyframe-request cooldown has not passed.
    ingest(GetParam().oversized(*first));
    EXPECT_EQ(decoder->calls + stillDecoder->calls, decodesBefore);
    EXPECT_EQ(keyframeRequests, 1);
    EXPECT_EQ(refusalLines(), 1);
    // The reference went with the refused picture: predicted frames wait.
    const auto predicted = encoder->encode({200, 40, 40});
    ASSERT_TRUE(predicted && !predicted->key);
    ingest(*net::StreamPackets::packH264Frame(predicted->accessUnit, false));
    EXPECT_EQ(decoder->calls + stillDecoder->calls, decodesBefore);

    const auto next = encoder->encode({40, 40, 200}, true);
    ASSERT_TRUE(next && next->key);
    ingest(packKey(*next, next->sps));
    EXPECT_EQ(shown, (std::vector<int>{64, 64}));

    // A later burst is reported again.
    clock.advance(StudentVideoPipeline::keyframeRequestCooldown);
    ingest(GetParam().oversized(*first));
    EXPECT_EQ(refusalLines(), 2);
    EXPECT_EQ(keyframeRequests, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelinePictureLimitTest,
    ::testing::Values(
        RefusalCase{"H264Sps8192",
                    [](const test_support::EncodedFrame& frame) { return packKey(frame, baselineSps(8192, 8192)); }},
        RefusalCase{"H264SpsInsideTheAccessUnit",
                    [](const test_support::EncodedFrame& frame) {
                        // The oversized SPS and the stream's own PPS go in length-prefixed form
                        // ahead of the picture, with no separate parameter sets. The size has to
                        // be found inside the access unit itself.
                        util::Bytes unit;
                        test_support::appendLengthPrefixed(unit, baselineSps(8192, 8192));
                        test_support::appendLengthPrefixed(unit, frame.pps);
                        unit.insert(unit.end(), frame.accessUnit.begin(), frame.accessUnit.end());
                        return *net::StreamPackets::packH264Frame(unit, true);
                    }},
        RefusalCase{"Jpeg8192", [](const test_support::EncodedFrame&) { return jpegDeclaring(8192, 8192); }}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tevorin::video
