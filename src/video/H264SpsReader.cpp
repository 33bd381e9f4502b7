/*
 * Reads only the coded picture size from an H.264 sequence parameter set, without decoding.
 * BitReader walks the payload after the NAL header, dropping emulation-prevention bytes, and
 * readH264CodedPictureSize reads and discards each field up to the macroblock counts. A read past
 * the end sets the reader's sticky failed flag, which makes the result none.
 */
#include "video/H264SpsReader.hpp"

#include "net/H264Nal.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tevorin::video {

namespace {

// Exp-Golomb reader over the SPS payload with emulation-prevention bytes (00 00 03) skipped.
class BitReader {
public:
    explicit BitReader(util::ByteView data) : data_(data) {}

    bool failed() const { return failed_; }

    std::uint32_t bit() {
        // Once the data runs out, every read returns 0 and failed_ stays set.
        if (bitInByte_ == 0 && !loadByte()) {
            failed_ = true;
            return 0;
        }
        --bitInByte_;
        return (current_ >> bitInByte_) & 1U;
    }
    std::uint32_t bits(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i)
            value = (value << 1) | bit();
        return value;
    }
    // Values past 32 bits are refused: no field read here can be that large in a valid SPS.
    std::uint32_t ue() {
        int leadingZeros = 0;
        // A failed read returns 0, so the failed_ test is what ends this loop at the end of the
        // data.
        while (bit() == 0 && !failed_) {
            if (++leadingZeros > 31) {
                failed_ = true;
                return 0;
            }
        }
        if (failed_) return 0;
        // A codeword with n leading zeros is 2^n - 1 plus the n bits after the 1: bits 00111 give
        // 3 + 3 = 6.
        return static_cast<std::uint32_t>((std::uint64_t{1} << leadingZeros) - 1 + bits(leadingZeros));
    }
    std::int32_t se() {
        const std::uint32_t code = ue();
        const auto magnitude = static_cast<std::int32_t>((code + 1) / 2);
        // Odd codes are positive and even ones negative: 1 gives 1, 2 gives -1, 3 gives 2.
        return (code & 1U) != 0 ? magnitude : -magnitude;
    }

private:
    bool loadByte() {
        if (next_ >= data_.size()) return false;
        // After two zero bytes, a 03 is an emulation-prevention byte: it is skipped and the zero
        // count restarts, so 00 00 03 00 reads as 00 00 00.
        if (zeros_ >= 2 && data_[next_] == 3) {
            zeros_ = 0;
            if (++next_ >= data_.size()) return false;
        }
        current_ = data_[next_++];
        zeros_ = current_ == 0 ? zeros_ + 1 : 0;
        bitInByte_ = 8;
        return true;
    }

    util::ByteView data_;
    std::size_t next_ = 0;
    int zeros_ = 0;
    std::uint8_t current_ = 0;
    int bitInByte_ = 0;
    bool failed_ = false;
};

// Profiles whose SPS carries chroma format, bit depth and scaling-matrix fields before
// log2_max_frame_num.
bool hasChromaFormatFields(std::uint32_t profile) {
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        return true;
    default:
        return false;
    }
}

void skipScalingList(BitReader& reader, int size) {
    int last = 8;
    int next = 8;
    for (int j = 0; j < size && !reader.failed(); ++j) {
        // Wide arithmetic: a damaged delta may be anywhere in the 32-bit range.
        if (next != 0) next = static_cast<int>(((last + std::int64_t{reader.se()}) % 256 + 256) % 256);
        last = next == 0 ? last : next;
    }
}

} // namespace

std::optional<PictureSize> readH264CodedPictureSize(util::ByteView sps) {
    // The header byte plus profile, constraint and level bytes must be present; subspan(1) drops
    // the NAL header.
    if (sps.size() < 4 || net::h264::nalType(sps[0]) != net::h264::nalTypeSPS) return std::nullopt;
    BitReader reader(sps.subspan(1));
    const std::uint32_t profile = reader.bits(8);
    reader.bits(16); // constraint flags, level
    reader.ue();     // seq_parameter_set_id
    if (hasChromaFormatFields(profile)) {
        const std::uint32_t chromaFormat = reader.ue();
        if (chromaFormat == 3) reader.bit(); // separate_colour_plane_flag
        reader.ue();                         // bit depths
        reader.ue();
        reader.bit(); // qpprime_y_zero_transform_bypass_flag
        if (reader.bit() != 0) {
            // The first six lists are 4x4 with 16 entries, the rest 8x8 with 64; chroma format 3
            // adds four more 8x8 lists.
            const int lists = chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists && !reader.failed(); ++i) {
                if (reader.bit() != 0) skipScalingList(reader, i < 6 ? 16 : 64);
            }
        }
    }
    reader.ue(); // log2_max_frame_num_minus4
    const std::uint32_t pocType = reader.ue();
    if (pocType == 0) {
        reader.ue(); // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        reader.bit();
        reader.se();
        reader.se();
        const std::uint32_t cycle = reader.ue();
        // A cycle count above 255 makes the whole SPS refused.
        if (cycle > 255) return std::nullopt;
        for (std::uint32_t i = 0; i < cycle && !reader.failed(); ++i)
            reader.se();
    }
    reader.ue();  // max_num_ref_frames
    reader.bit(); // gaps_in_frame_num_value_allowed_flag
    const std::uint64_t widthInMbs = std::uint64_t{reader.ue()} + 1;
    const std::uint64_t heightInMapUnits = std::uint64_t{reader.ue()} + 1;
    const std::uint32_t frameMbsOnly = reader.bit();
    if (reader.failed()) return std::nullopt;
    // Sizes too large for an int are clamped: they are refused either way.
    constexpr std::uint64_t clamp = 1U << 20;
    const std::uint64_t width = std::min(widthInMbs * 16, clamp);
    // Without frame_mbs_only, each map unit covers two macroblock rows. Minus-one values 119 and
    // 67 with frame_mbs_only give 1920x1088, the coded size before any cropping.
    const std::uint64_t height = std::min(heightInMapUnits * 16 * (frameMbsOnly != 0 ? 1 : 2), clamp);
    return PictureSize{static_cast<int>(width), static_cast<int>(height)};
}

} // namespace tevorin::video
