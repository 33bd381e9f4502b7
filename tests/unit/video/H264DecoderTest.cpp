/*
 * Drives H264Decoder with real streams from H264TestEncoder and checks three results: the images
 * passed to the start() callback, the count of onDecodeError signals, and the H.264 lines in the
 * captured diagnostics. The fixture connects the error counter in SetUp and collects images in
 * start(). feed() passes a frame's access unit, and its SPS and PPS only when the frame carries
 * them. Tests that need an encoder skip when libavcodec lacks libx264. The last suite checks the
 * two static parameter-set scanners on hand-built bytes in length-prefixed and start-code form.
 */
#include "video/H264Decoder.hpp"

#include "fakes/RecordingDiagSink.hpp"
#include "unit/video/ColourMatch.hpp"
#include "unit/video/H264TestStream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tevorin::video {
namespace {

using test_support::EncodedFrame;
using test_support::H264TestEncoder;
using test_support::nearColour;
using test_support::Rgb;
using test_support::StreamFormat;

// Allowed error per channel, since decoded pictures pass through lossy encoding.
constexpr int colourTolerance = 12;
const std::string readyPrefix = "H.264 硬體解碼器就緒";

// The exact ready line the tests expect: the prefix, then the SPS and PPS sizes in bytes. A
// session built from sets of other sizes therefore logs a different line.
std::string readyLine(const EncodedFrame& key) {
    return readyPrefix + "（SPS " + std::to_string(key.sps.size()) + "B / PPS " + std::to_string(key.pps.size()) +
           "B）";
}

class H264DecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Connected before any decode, so errors are counted from the first call.
        decoder_.onDecodeError.connect([this] { ++errors_; });
    }

    void start() {
        // The tests check images_ right after each feed, so they expect the callback to have run
        // by the time decode() returns.
        decoder_.start([this](DecodedImage image) { images_.push_back(std::move(image)); });
    }

    // An empty vector means the frame carries no such set, and it is passed as nullopt, not as an
    // empty view.
    void feed(const EncodedFrame& frame) {
        decoder_.decode(frame.accessUnit, frame.key,
                        frame.sps.empty() ? std::nullopt : std::optional(util::ByteView(frame.sps)),
                        frame.pps.empty() ? std::nullopt : std::optional(util::ByteView(frame.pps)));
    }

    std::unique_ptr<H264TestEncoder> encoder(int width, int height) { return H264TestEncoder::create(width, height); }

    // Keeps the decoder's H.264 lines in order but drops the backend-choice line. That line is
    // counted on its own, and leaving it in would break the exact list comparisons.
    std::vector<std::string> h264Lines() {
        std::vector<std::string> lines;
        for (const auto& line : diag_.sink().lines()) {
            if (line.starts_with("H.264 ") && !line.starts_with("H.264 解碼後端")) lines.push_back(line);
        }
        return lines;
    }

    long readyCount() {
        const auto lines = h264Lines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.starts_with(readyPrefix); });
    }

    // Declared before decoder_, so the capture exists before the decoder is built and outlives it.
    platform::fake::ScopedDiagCapture diag_;
    H264Decoder decoder_;
    std::vector<DecodedImage> images_;
    int errors_ = 0;
};

// Uses a bare if, so it must stand as a statement of its own. GTEST_SKIP() returns from the test
// body.
#define REQUIRE_ENCODER(e)                                                                                             \
    if (!(e)) GTEST_SKIP() << "libavcodec has no libx264 encoder"

struct SizeCase {
    int width;
    int height;
    // Colour of the first, key picture; predictedColour is used for the second picture from the
    // same encoder.
    Rgb keyColour;
    Rgb predictedColour;
};

class H264DecoderSizeTest : public H264DecoderTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(H264DecoderSizeTest, KeyframeThenPredictedFrameDecodeToTheirColours) {
    const SizeCase& c = GetParam();
    auto enc = encoder(c.width, c.height);
    REQUIRE_ENCODER(enc);
    // The first picture from a fresh encoder is the keyframe with SPS and PPS. The second is
    // predicted from it and carries no sets.
    const auto key = enc->encode(c.keyColour);
    const auto predicted = enc->encode(c.predictedColour);
    ASSERT_TRUE(key && predicted);
    ASSERT_TRUE(key->key && !key->sps.empty() && !key->pps.empty());
    ASSERT_FALSE(predicted->key);

    start();
    feed(*key);
    ASSERT_EQ(images_.size(), 1u);
    feed(*predicted);
    ASSERT_EQ(images_.size(), 2u);

    EXPECT_EQ(errors_, 0);
    // Exactly one ready line: the predicted frame uses the session built for the keyframe.
    EXPECT_EQ(h264Lines(), std::vector<std::string>{readyLine(*key)});
    const std::pair<const DecodedImage&, Rgb> expectations[] = {{images_[0], c.keyColour},
                                                                {images_[1], c.predictedColour}};
    for (const auto& [image, colour] : expectations) {
        EXPECT_EQ(image.width(), c.width);
        EXPECT_EQ(image.height(), c.height);
        // Samples a corner, the centre and the opposite corner, so the whole picture is checked,
        // not just one spot.
        for (auto [x, y] : {std::pair{0, 0}, {c.width / 2, c.height / 2}, {c.width - 1, c.height - 1}}) {
            EXPECT_PRED5(nearColour, image.pixelAt(x, y), colour.r, colour.g, colour.b, colourTolerance)
                << "at " << x << "," << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, H264DecoderSizeTest,
                         ::testing::Values(SizeCase{64, 48, {200, 40, 40}, {40, 180, 60}},
                                           SizeCase{128, 96, {30, 60, 220}, {230, 220, 50}}));

// The stream format to encode, and the matrix and range that the decoded image should report. An
// untagged stream is expected to read as BT.601 with limited range.
struct FormatCase {
    const char* name;
    StreamFormat stream;
    YuvMatrix matrix;
    bool fullRange;
};

class H264DecoderFormatTest : public H264DecoderTest, public ::testing::WithParamInterface<FormatCase> {};

// 8-bit 4:2:0 pictures are handed over as they are; 4:4:4 and 10-bit ones become I420. Either way the
// image carries the stream's matrix and range, so a renderer using them shows the right colours.
TEST_P(H264DecoderFormatTest, PicturesArriveAsI420TaggedWithTheStreamsMatrixAndRange) {
    const FormatCase& c = GetParam();
    // 72x40 gives chroma planes of 36x20, and those are checked even for 4:4:4 input, because such
    // pictures arrive as I420.
    auto enc = H264TestEncoder::create(72, 40, "", c.stream);
    REQUIRE_ENCODER(enc);
    const Rgb colours[] = {{250, 10, 10}, {10, 10, 250}};
    start();
    for (const Rgb& colour : colours) {
        const auto frame = enc->encode(colour);
        ASSERT_TRUE(frame);
        feed(*frame);
    }
    ASSERT_EQ(images_.size(), 2u);
    EXPECT_EQ(errors_, 0);
    for (std::size_t i = 0; i < images_.size(); ++i) {
        const DecodedImage& image = images_[i];
        EXPECT_EQ(image.format(), PixelFormat::i420);
        EXPECT_EQ(image.matrix(), c.matrix);
        EXPECT_EQ(image.fullRange(), c.fullRange);
        ASSERT_EQ(image.planeCount(), 3);
        EXPECT_EQ(image.plane(0).width, 72);
        EXPECT_EQ(image.plane(0).height, 40);
        EXPECT_EQ(image.plane(2).width, 36);
        EXPECT_EQ(image.plane(2).height, 20);
        // (35,20) sits near the centre of the picture and inside the chroma grid; the other two
        // are opposite corners.
        for (auto [x, y] : {std::pair{0, 0}, {35, 20}, {71, 39}}) {
            EXPECT_PRED5(nearColour, image.pixelAt(x, y), colours[i].r, colours[i].g, colours[i].b, colourTolerance)
                << "picture " << i << " at " << x << "," << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, H264DecoderFormatTest,
    ::testing::Values(FormatCase{"untagged420", {}, YuvMatrix::bt601, false},
                      FormatCase{"bt709Limited420", {AV_PIX_FMT_YUV420P, true, false}, YuvMatrix::bt709, false},
                      FormatCase{"bt601Full420", {AV_PIX_FMT_YUV420P, false, true}, YuvMatrix::bt601, true},
                      FormatCase{"bt709Full444", {AV_PIX_FMT_YUV444P, true, true}, YuvMatrix::bt709, true},
                      FormatCase{"tenBit420", {AV_PIX_FMT_YUV420P10LE, true, false}, YuvMatrix::bt709, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(H264DecoderTest, HandedOverPlanesStayValidAfterTheDecoderMovesOnAndIsGone) {
    auto enc = encoder(64, 48);
    REQUIRE_ENCODER(enc);
    const Rgb colours[] = {{200, 40, 40}, {40, 180, 60}, {30, 60, 220}, {230, 220, 50}};
    // Owned here rather than by the fixture, so the test can destroy the decoder while keeping its
    // images.
    auto decoder = std::make_unique<H264Decoder>();
    std::vector<DecodedImage> kept;
    // The callback adds to a local vector, so images_ from the fixture stays empty in this test.
    decoder->start([&kept](DecodedImage image) { kept.push_back(std::move(image)); });
    for (const Rgb& colour : colours) {
        const auto frame = enc->encode(colour);
        ASSERT_TRUE(frame);
        decoder->decode(frame->accessUnit, frame->key,
                        frame->sps.empty() ? std::nullopt : std::optional(util::ByteView(frame->sps)),
                        frame->pps.empty() ? std::nullopt : std::optional(util::ByteView(frame->pps)));
    }
    ASSERT_EQ(kept.size(), std::size(colours));
    // Each picture keeps planes of its own: the decoder never writes into one it has handed over.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        for (std::size_t j = i + 1; j < kept.size(); ++j)
            EXPECT_NE(kept[i].plane(0).data, kept[j].plane(0).data) << i << " and " << j;
    }
    // After the decoder is gone, each kept image must still read back its own colour, so each
    // holds its planes through its own owner.
    decoder.reset();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].format(), PixelFormat::i420);
        EXPECT_PRED5(nearColour, kept[i].pixelAt(32, 24), colours[i].r, colours[i].g, colours[i].b, colourTolerance)
            << "picture " << i;
    }
}

// Both decodes use the form that has the SPS and PPS inside the access unit. stop() and start()
// between them force a second session build, and each build logs a ready line with the same sizes.
TEST_F(H264DecoderTest, ParameterSetsMissingFromTheHeaderAreFoundInTheData) {
    auto enc = encoder(64, 48);
    REQUIRE_ENCODER(enc);
    const auto key = enc->encode({90, 90, 200});
    ASSERT_TRUE(key);
    start();
    // Neither set passed in: both come from the access unit.
    decoder_.decode(key->accessUnitWithParameterSets, true, std::nullopt, std::nullopt);
    decoder_.stop();
    start();
    // Only the PPS passed in: the SPS comes from the access unit.
    decoder_.decode(key->accessUnitWithParameterSets, true, std::nullopt, util::ByteView(key->pps));
    EXPECT_EQ(images_.size(), 2u);
    EXPECT_EQ(errors_, 0);
    EXPECT_EQ(h264Lines(), (std::vector<std::string>{readyLine(*key), readyLine(*key)}));
}

TEST_F(H264DecoderTest, NewParameterSetsRebuildTheSessionAndTheImageTakesTheNewSize) {
    // Different picture sizes give different SPS, so the second keyframe must replace the session.
    auto small = encoder(64, 48);
    auto large = encoder(128, 96);
    REQUIRE_ENCODER(small && large);
    const auto first = small->encode({200, 40, 40});
    const auto second = large->encode({30, 60, 220});
    ASSERT_TRUE(first && second);
    ASSERT_NE(first->sps, second->sps);

    start();
    feed(*first);
    feed(*second);
    ASSERT_EQ(images_.size(), 2u);
    EXPECT_EQ(images_[1].width(), 128);
    EXPECT_EQ(images_[1].height(), 96);
    // The centre of the larger picture, which lies outside the first picture's 64x48 area.
    EXPECT_PRED5(nearColour, images_[1].pixelAt(64, 48), 30, 60, 220, colourTolerance);
    EXPECT_EQ(h264Lines(), (std::vector<std::string>{readyLine(*first), readyLine(*second)}));
    EXPECT_EQ(errors_, 0);
}

TEST_F(H264DecoderTest, AChangedPictureParameterSetAloneRebuildsTheSession) {
    auto plain = H264TestEncoder::create(64, 48);
    // The chroma QP offset changes only the PPS, and the ASSERTs below confirm that.
    auto offset = H264TestEncoder::create(64, 48, "chroma-qp-offset=4");
    REQUIRE_ENCODER(plain && offset);
    const auto first = plain->encode({200, 40, 40});
    const auto second = offset->encode({30, 60, 220});
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->sps, second->sps);
    ASSERT_NE(first->pps, second->pps);

    start();
    feed(*first);
    feed(*second);
    EXPECT_EQ(images_.size(), 2u);
    EXPECT_EQ(h264Lines(), (std::vector<std::string>{readyLine(*first), readyLine(*second)}));
    EXPECT_EQ(errors_, 0);
}

TEST_F(H264DecoderTest, SameParameterSetsKeepTheSessionUntilStop) {
    auto enc = encoder(64, 48);
    REQUIRE_ENCODER(enc);
    const auto key = enc->encode({200, 40, 40});
    const auto predicted = enc->encode({40, 180, 60});
    // An IDR picture is forced from the same encoder, so it carries the same SPS and PPS and must
    // not rebuild the session.
    const auto secondKey = enc->encode({30, 60, 220}, true);
    ASSERT_TRUE(key && predicted && secondKey);
    ASSERT_TRUE(secondKey->key);
    ASSERT_EQ(secondKey->sps, key->sps);
    ASSERT_EQ(secondKey->pps, key->pps);

    start();
    feed(*key);
    feed(*predicted);
    feed(*secondKey);
    EXPECT_EQ(images_.size(), 3u);
    // One ready line covers all three frames, including the second keyframe.
    EXPECT_EQ(readyCount(), 1);

    // A stop forgets the active sets, so the same keyframe builds a new session.
    decoder_.stop();
    start();
    feed(*secondKey);
    EXPECT_EQ(images_.size(), 4u);
    EXPECT_EQ(readyCount(), 2);
    EXPECT_EQ(errors_, 0);
    // Which backend decodes (VAAPI or software) is decided and logged once per decoder.
    const auto lines = diag_.sink().lines();
    // The backend line appears once in spite of the stop() and start() in between.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("H.264 解碼後端："); }),
              1);
}

TEST_F(H264DecoderTest, NothingHappensBeforeStartOrForEmptyData) {
    auto enc = encoder(64, 48);
    REQUIRE_ENCODER(enc);
    const auto key = enc->encode({200, 40, 40});
    ASSERT_TRUE(key);
    // Fed before start(), so the decoder must ignore it completely.
    feed(*key);
    start();
    // After start(), parameter sets with an empty access unit yield no image and no error, and
    // they do not build a session, since no ready line appears.
    decoder_.decode({}, true, util::ByteView(key->sps), util::ByteView(key->pps));
    EXPECT_TRUE(images_.empty());
    EXPECT_EQ(errors_, 0);
    EXPECT_TRUE(h264Lines().empty());
}

TEST_F(H264DecoderTest, FailuresReachOnDecodeErrorAndTheNextKeyframeRecovers) {
    auto enc = encoder(64, 48);
    REQUIRE_ENCODER(enc);
    const auto key = enc->encode({200, 40, 40});
    const auto predicted = enc->encode({40, 180, 60});
    ASSERT_TRUE(key && predicted);
    // A NAL length of 4096 with two bytes behind it.
    const util::Bytes garbage{0x00, 0x00, 0x10, 0x00, 0x41, 0x9A};
    // The header byte marks an SPS, but two bytes are too few for the decoder to build a session
    // from.
    const util::Bytes shortSPS{0x67, 0x42};
    const util::Bytes pps{0x68};

    start();
    // Predicted frame with no session yet: an error, no log line.
    feed(*predicted);
    EXPECT_EQ(errors_, 1);
    EXPECT_TRUE(h264Lines().empty());

    // Parameter sets that cannot be framed: logged, then the frame fails for want of a session.
    decoder_.decode(garbage, true, util::ByteView(shortSPS), util::ByteView(pps));
    EXPECT_EQ(errors_, 2);
    EXPECT_EQ(h264Lines(), std::vector<std::string>{"H.264 參數集建立失敗: " + std::to_string(AVERROR_INVALIDDATA) +
                                                    "（SPS 2B / PPS 1B）"});

    feed(*key);
    ASSERT_EQ(images_.size(), 1u);
    // Cleared so that the next comparisons see only lines from the following calls.
    diag_.sink().clear();
    // Garbage with a live session: libavcodec refuses it and the status is logged.
    decoder_.decode(garbage, false, std::nullopt, std::nullopt);
    EXPECT_EQ(errors_, 3);
    EXPECT_EQ(h264Lines(), std::vector<std::string>{"H.264 解碼錯誤: " + std::to_string(AVERROR_INVALIDDATA) +
                                                    "，等待下一關鍵幀自愈"});

    // The session survives frame errors: the same keyframe decodes without a rebuild.
    feed(*key);
    EXPECT_EQ(images_.size(), 2u);
    // Zero because the sink was cleared after the first ready line; no new session is built.
    EXPECT_EQ(readyCount(), 0);
    EXPECT_EQ(errors_, 3);
}

// lengthPrefixed selects the 4-byte length scanner, otherwise the start-code scanner is used. Sets
// that the scan should not find are nullopt.
struct ScanCase {
    const char* name;
    bool lengthPrefixed;
    util::Bytes data;
    std::optional<util::Bytes> sps;
    std::optional<util::Bytes> pps;
};

class ParameterSetScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ParameterSetScanTest, FindsTheFirstSetsItCanReach) {
    const ScanCase& c = GetParam();
    const auto sets = c.lengthPrefixed ? H264Decoder::extractParameterSetsFromAVCC(c.data)
                                       : H264Decoder::extractParameterSetsFromAnnexB(c.data);
    EXPECT_EQ(sets.sps, c.sps);
    EXPECT_EQ(sets.pps, c.pps);
}

// Cases: a one-byte unit of another type is skipped. 0x27 is also an SPS type in its low five
// bits, but the first SPS is kept, and so is the first PPS. A zero length or a length past the end
// stops the scan, so a PPS after it is never reached. Three- and four-byte start codes may be
// mixed, each unit ends before the next code, and a start code with nothing after it adds no unit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterSetScanTest,
    ::testing::Values(
        ScanCase{"avccBoth",
                 true,
                 {0, 0, 0, 1, 0x09, 0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 2, 0x68, 3},
                 util::Bytes{0x67, 1, 2},
                 util::Bytes{0x68, 3}},
        ScanCase{"avccFirstOfEachTypeWins",
                 true,
                 {0, 0, 0, 2, 0x67, 1, 0, 0, 0, 2, 0x27, 2, 0, 0, 0, 2, 0x68, 3, 0, 0, 0, 2, 0x68, 4},
                 util::Bytes{0x67, 1},
                 util::Bytes{0x68, 3}},
        ScanCase{"avccStopsAtZeroLength",
                 true,
                 {0, 0, 0, 2, 0x67, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0x68, 3},
                 util::Bytes{0x67, 1},
                 std::nullopt},
        ScanCase{"avccStopsAtTruncatedUnit",
                 true,
                 {0, 0, 0, 2, 0x67, 1, 0, 0, 0, 9, 0x68, 3},
                 util::Bytes{0x67, 1},
                 std::nullopt},
        ScanCase{"annexBMixedStartCodes",
                 false,
                 {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 7},
                 util::Bytes{0x67, 1, 2},
                 util::Bytes{0x68, 3}},
        ScanCase{"annexBTooShort", false, {0, 0, 1}, std::nullopt, std::nullopt},
        ScanCase{
            "annexBStartCodeAtTheEnd", false, {0, 0, 0, 1, 0x67, 5, 0, 0, 0, 1}, util::Bytes{0x67, 5}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace tevorin::video
