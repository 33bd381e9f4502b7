#pragma once
// Reads the coded picture size an H.264 sequence parameter set declares, so a keyframe can be
// measured before libavcodec allocates anything for it. libavcodec keeps its own SPS parser
// private, and only the fields up to frame_mbs_only_flag are needed here.
// Thread-safety: pure function; any thread.
#include "util/ByteOrder.hpp"
#include "video/PictureLimits.hpp"

#include <optional>

namespace tevorin::video {

// `sps` is one whole NAL unit (header byte included, no start code or length prefix). The size is
// the coded one (whole macroblocks, before cropping): what the decoder allocates. None when the
// unit is not an SPS or ends early.
std::optional<PictureSize> readH264CodedPictureSize(util::ByteView sps);

} // namespace tevorin::video
