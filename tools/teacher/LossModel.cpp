/*
 * Derives the two transition probabilities once and draws per datagram.
 */
#include "LossModel.hpp"

#include <algorithm>

namespace tevorin::teacher {

LossModel::LossModel(double share, double meanBurst, std::uint32_t seed)
    : random_(seed), share_(std::clamp(share, 0.0, 0.999999)), meanBurst_(std::max(meanBurst, 1.0)) {
    leaveBad_ = 1.0 / meanBurst_;
    // Long-run bad share = enter / (enter + leave).
    enterBad_ = std::min(1.0, share_ * leaveBad_ / (1.0 - share_));
}

bool LossModel::drop() {
    if (meanBurst_ <= 1.0) return !(draw() < 1.0 - share_);
    bad_ = bad_ ? draw() >= leaveBad_ : draw() < enterBad_;
    return bad_;
}

} // namespace tevorin::teacher
