#include "audio/RavivAvavAACDecoder.hpp"

#include "RavivAvavAACEncoder.hpp"
#include "fakes/RecordingDiagSink.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace tevorin::audio {
namespace {

using teacher::RavivAvavAACEncoder;
using Units = std::vector<RavivAvavAACEncoder::AccessUnit>;

constexpr int lcFrames = RavivAvavAACMode::lc().framesPerPacket;
constexpr int eldFrames = RavivAvavAACMode::eld().framesPerPacket;
constexpr int inputBlocks = 40;
constexpr double leftHz = 1000;
constexpr double rightHz = 1500;
constexpr double amplitude = 0.5;
// The first units carry the onset, whose pre-echo is the codec's and not a fault.
constexpr std::size_t onsetUnits = 3;

// The encoder's input: silence before frame 0, then a different sine on each side, so a swapped,
// mono, late or scaled output shows.
double input(double hz, std::int64_t frame) {
    if (frame < 0 || frame >= std::int64_t{inputBlocks} * lcFrames) return 0;
    return amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(frame) / RavivAvavPacket::sampleRate);
}

Units encodeStereoSine() {
    std::string error;
    auto encoder = RavivAvavAACEncoder::create(error);
    EXPECT_TRUE(encoder) << error;
    Units units;
    if (!encoder) return units;
    std::vector<float> left(lcFrames), right(lcFrames);
    for (int block = 0; block < inputBlocks; ++block) {
        for (int i = 0; i < lcFrames; ++i) {
            const std::int64_t frame = std::int64_t{block} * lcFrames + i;
            left[static_cast<std::size_t>(i)] = static_cast<float>(input(leftHz, frame));
            right[static_cast<std::size_t>(i)] = static_cast<float>(input(rightHz, frame));
        }
        EXPECT_TRUE(encoder->encode(left, right, units));
    }
    EXPECT_TRUE(encoder->flush(units));
    return units;
}

struct Likeness {
    double correlation = 0; // 1 for the same waveform at the same time
    double levelRatio = 0;  // decoded RMS over input RMS
};

// How closely one decoded side matches the input frames its unit stands for. A wrong frequency,
// a swapped side or an offset of two samples takes the correlation well below 0.99.
Likeness compare(std::span<const float> decoded, double hz, std::int64_t firstFrame) {
    double cross = 0, decodedEnergy = 0, inputEnergy = 0;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const double x = input(hz, firstFrame + static_cast<std::int64_t>(i));
        cross += decoded[i] * x;
        decodedEnergy += double{decoded[i]} * decoded[i];
        inputEnergy += x * x;
    }
    if (decodedEnergy == 0 || inputEnergy == 0) return {};
    return {cross / std::sqrt(decodedEnergy * inputEnergy), std::sqrt(decodedEnergy / inputEnergy)};
}

// Bytes no AAC decoder accepts as a raw data block.
util::Bytes garbage(std::size_t size) {
    util::Bytes bytes(size);
    std::uint32_t state = 0x12345678;
    for (auto& byte : bytes) {
        state = state * 1664525U + 1013904223U;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

class AACDecoderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { units_ = encodeStereoSine(); }
    static void TearDownTestSuite() { units_.clear(); }

    // Decodes unit `index` as LC and compares it with the input it stands for.
    void expectFaithful(std::size_t index) {
        ASSERT_LT(index, units_.size());
        const auto& unit = units_[index];
        auto decoded = decoder_.decode(unit.data, false, lcFrames);
        ASSERT_TRUE(decoded) << "unit " << index;
        ASSERT_EQ(decoded->left.size(), std::size_t{lcFrames});
        ASSERT_EQ(decoded->right.size(), std::size_t{lcFrames});
        for (const auto& [side, hz] : {std::pair{decoded->left, leftHz}, std::pair{decoded->right, rightHz}}) {
            const Likeness likeness = compare(side, hz, unit.firstFrame);
            EXPECT_GT(likeness.correlation, 0.99) << "unit " << index << " at " << hz << " Hz";
            EXPECT_NEAR(likeness.levelRatio, 1.0, 0.05) << "unit " << index << " at " << hz << " Hz";
        }
    }
    bool decodes(const util::Bytes& data, bool isELD, int expectedFrames) {
        return decoder_.decode(data, isELD, expectedFrames).has_value();
    }
    bool loggedBuildFailure() {
        for (const auto& line : diag_.sink().lines())
            if (line.starts_with("RavivAvav AAC 解碼器建立失敗")) return true;
        return false;
    }

    static Units units_;
    platform::fake::ScopedDiagCapture diag_;
    RavivAvavAACDecoder decoder_;
};

Units AACDecoderTest::units_;

TEST(AACDecoderConfig, AudioSpecificConfigDescribes48kHzStereo) {
    // LC: type 2, index 3, two channels, 1024-sample frames. ELD: escaped type 39, index 3, two
    // channels, 480-sample frames, no resilience tools, no low-delay SBR, terminator, epConfig 0.
    EXPECT_EQ(RavivAvavAACDecoder::audioSpecificConfig(false), (util::Bytes{0x11, 0x90}));
    EXPECT_EQ(RavivAvavAACDecoder::audioSpecificConfig(true), (util::Bytes{0xF8, 0xE6, 0x50, 0x00}));
}

TEST_F(AACDecoderTest, LcRoundTripKeepsEachSidesFrequencyLevelAndTime) {
    ASSERT_EQ(units_.size(), std::size_t{inputBlocks} + 1);
    // The first unit is the encoder's priming: it stands for the block before the input.
    EXPECT_EQ(units_.front().firstFrame, -lcFrames);
    for (std::size_t i = 0; i < onsetUnits; ++i)
        ASSERT_TRUE(decodes(units_[i].data, false, lcFrames));
    // The last unit holds the end of the input and the encoder's padding.
    for (std::size_t i = onsetUnits; i + 1 < units_.size(); ++i)
        expectFaithful(i);
    EXPECT_EQ(decoder_.buildCount(), 1U);
    EXPECT_EQ(decoder_.activeIsELD(), false);
    EXPECT_FALSE(loggedBuildFailure());
}

TEST_F(AACDecoderTest, ResetForgetsTheOverlapAndDecodingGoesOn) {
    for (std::size_t i = 0; i < 10; ++i)
        ASSERT_TRUE(decodes(units_[i].data, false, lcFrames));
    decoder_.reset();
    // Without the previous unit's overlap the next one starts from nothing, although it follows
    // on in the stream; from the unit after, the output is the input again.
    auto restarted = decoder_.decode(units_[10].data, false, lcFrames);
    ASSERT_TRUE(restarted);
    const auto firstHalf = restarted->left.first(lcFrames / 2);
    const Likeness start = compare(firstHalf, leftHz, units_[10].firstFrame);
    EXPECT_LT(start.levelRatio, 0.8) << start.correlation;
    for (std::size_t i = 11; i < 15; ++i)
        expectFaithful(i);
    EXPECT_EQ(decoder_.buildCount(), 1U);
}

TEST_F(AACDecoderTest, RefusedInput) {
    const util::Bytes valid = units_[5].data;
    util::Bytes huge = valid;
    huge.resize(RavivAvavAACDecoder::maxAccessUnitBytes + 1);
    struct Case {
        const char* name;
        util::Bytes data;
        bool isELD;
        int expectedFrames;
        bool builds; // the decoder is opened for the mode before the unit is refused
    };
    const Case cases[] = {
        {"empty", {}, false, lcFrames, false},
        {"larger than any access unit", huge, false, lcFrames, false},
        {"garbage as LC", garbage(300), false, lcFrames, true},
        {"garbage as ELD", garbage(300), true, eldFrames, true},
        {"fewer frames expected", valid, false, eldFrames, true},
        {"more frames expected", valid, false, 2 * lcFrames, true},
        {"no frames expected", valid, false, 0, true},
    };
    for (const Case& c : cases) {
        RavivAvavAACDecoder decoder;
        EXPECT_FALSE(decoder.decode(c.data, c.isELD, c.expectedFrames)) << c.name;
        EXPECT_EQ(decoder.buildCount(), c.builds ? 1U : 0U) << c.name;
        EXPECT_EQ(decoder.activeIsELD(), c.builds ? std::optional<bool>(c.isELD) : std::nullopt) << c.name;
    }
    // The ELD configuration opens: no build failure was logged for it.
    EXPECT_FALSE(loggedBuildFailure());
}

TEST_F(AACDecoderTest, EverySwitchBetweenEldAndLcRebuildsTheDecoder) {
    // No encoder on these machines makes AAC-ELD, so ELD units are garbage here: the decoder for
    // the mode is built and refuses them. What matters is when it is built.
    const util::Bytes eld = garbage(200);
    struct Step {
        bool isELD;
        std::uint64_t buildsAfter;
    };
    const Step steps[] = {{false, 1}, {false, 1}, {true, 2}, {true, 2}, {false, 3}, {true, 4}, {false, 5}, {false, 5}};
    std::size_t next = onsetUnits;
    for (const Step& step : steps) {
        if (step.isELD) {
            EXPECT_FALSE(decodes(eld, true, eldFrames));
        } else {
            // After a rebuild the first unit lacks its overlap; it still has the full frame count.
            EXPECT_TRUE(decodes(units_[next++].data, false, lcFrames));
        }
        EXPECT_EQ(decoder_.buildCount(), step.buildsAfter);
        EXPECT_EQ(decoder_.activeIsELD(), step.isELD);
    }
    expectFaithful(next);
    EXPECT_FALSE(loggedBuildFailure());
}

} // namespace
} // namespace tevorin::audio
