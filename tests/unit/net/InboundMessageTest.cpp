/*
 * Tests classifyInbound, which sorts a raw message into one alternative of the InboundMessage
 * variant by its four-byte magic and its length. A parameterised table pairs each magic with a
 * message just long enough and one a byte short, showing that the short one falls through to the
 * command alternative. A second test checks that the parsed packets travel inside the chosen
 * alternatives.
 */
#include "net/InboundMessage.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tevorin::net {
namespace {

// Copies the four characters of magic, without the terminating null, over the start of a buffer of
// size fill bytes; when size is under four, only that many are copied.
util::Bytes withMagic(const char (&magic)[5], std::size_t size, std::uint8_t fill = 0) {
    util::Bytes out(size, fill);
    for (std::size_t i = 0; i < 4 && i < size; ++i)
        out[i] = static_cast<std::uint8_t>(magic[i]);
    return out;
}

// Sets the rate, channels and bits to nonzero values, since a long enough AirPlay header with
// these zeroed is dropped, as the AirPlayZeroFormatDropped row shows.
util::Bytes validAirPlay() {
    AirPlayAudioPacket p;
    p.sampleRate = 48000;
    p.channels = 2;
    p.bits = 16;
    return p.pack();
}

util::Bytes validPcm() {
    return StreamPackets::packAudio(util::Bytes{1}, AudioFormatInfo{48000, 2, 16, false, true});
}

struct ClassifyCase {
    const char* name;
    util::Bytes message;
    std::size_t expectedIndex; // alternative index in InboundMessage
};

// These indices are compared with index() of the returned variant, so they must follow the order
// of the InboundMessage alternatives.
constexpr std::size_t kRavivAvav = 0, kAirPlay = 1, kPcm = 2, kMultiDisplay = 3, kTier2 = 4, kWrapped = 5, kCommand = 6,
                      kDropped = 7;

class ClassifyInboundTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyInboundTest, SortsByLengthAndMagicFirstMatchWins) {
    EXPECT_EQ(classifyInbound(GetParam().message).index(), GetParam().expectedIndex);
}

// Pairs of rows fix each minimum length: FZS2 needs 16 bytes, APAU 28, FZAU 15, APVD 24, FZT2 18
// and FZFR 5, and anything shorter is a command candidate. A long enough AirPlay or PCM header
// whose format is zeroed is dropped instead of being passed on as a command.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClassifyInboundTest,
    ::testing::Values(ClassifyCase{"RavivAvav16", withMagic("FZS2", 16), kRavivAvav},
                      ClassifyCase{"RavivAvav15IsACommandCandidate", withMagic("FZS2", 15), kCommand},
                      ClassifyCase{"AirPlayValid", validAirPlay(), kAirPlay},
                      ClassifyCase{"AirPlayZeroFormatDropped", withMagic("APAU", 28), kDropped},
                      ClassifyCase{"AirPlay27FallsThrough", withMagic("APAU", 27), kCommand},
                      ClassifyCase{"PcmValid", validPcm(), kPcm},
                      ClassifyCase{"PcmZeroRateDropped", withMagic("FZAU", 15), kDropped},
                      ClassifyCase{"Pcm14FallsThrough", withMagic("FZAU", 14), kCommand},
                      ClassifyCase{"MultiDisplay24", withMagic("APVD", 24), kMultiDisplay},
                      ClassifyCase{"MultiDisplay23FallsThrough", withMagic("APVD", 23), kCommand},
                      ClassifyCase{"Tier2Eighteen", withMagic("FZT2", 18), kTier2},
                      ClassifyCase{"Tier2SeventeenIsACommandCandidate", withMagic("FZT2", 17), kCommand},
                      ClassifyCase{"Wrapped5", withMagic("FZFR", 5), kWrapped},
                      ClassifyCase{"Wrapped4IsACommandCandidate", withMagic("FZFR", 4), kCommand},
                      ClassifyCase{"Json", util::Bytes{'{', '}'}, kCommand},
                      ClassifyCase{"Empty", util::Bytes{}, kCommand}),
    [](const auto& info) { return std::string(info.param.name); });

// Beyond the index, the alternatives carry the unpacked packets, so the display frame must compare
// equal to the packet that was packed.
TEST(ClassifyInboundTest, CarriesTheParsedPackets) {
    auto airPlay = classifyInbound(validAirPlay());
    ASSERT_TRUE(std::holds_alternative<inbound::AirPlayAudio>(airPlay));
    EXPECT_EQ(std::get<inbound::AirPlayAudio>(airPlay).packet.channels, 2u);

    auto pcm = classifyInbound(validPcm());
    ASSERT_TRUE(std::holds_alternative<inbound::PcmAudio>(pcm));
    EXPECT_EQ(std::get<inbound::PcmAudio>(pcm).audio.pcm, util::Bytes{1});
    EXPECT_EQ(std::get<inbound::PcmAudio>(pcm).audio.format.sampleRate, 48000.0);

    MultiDisplayStreamPacket display;
    display.displayID = 7;
    display.videoData = {9, 9};
    auto md = classifyInbound(display.pack());
    ASSERT_TRUE(std::holds_alternative<inbound::MultiDisplayFrame>(md));
    EXPECT_EQ(std::get<inbound::MultiDisplayFrame>(md).packet, display);
}

} // namespace
} // namespace tevorin::net
