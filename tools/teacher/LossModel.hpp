#pragma once
// Datagram loss for test runs: a two-state Gilbert-Elliott model. The good state never drops and
// the bad state always does; the bad state is left with probability 1 / meanBurst and entered with
// the probability that makes the long-run drop share equal `share`. A mean burst of 1 is plain
// independent loss (the same draws as a single uniform test per datagram). Deterministic per seed.
// Thread-safety: not thread-safe; one instance per sending queue.
#include <cstdint>
#include <random>

namespace tevorin::teacher {

class LossModel {
public:
    // share in [0, 1), meanBurst >= 1. Where the share cannot be reached with bursts that long
    // (entering the bad state would need a probability above 1), it falls short.
    LossModel(double share, double meanBurst, std::uint32_t seed);

    // Whether the next datagram is lost.
    bool drop();

    double share() const { return share_; }
    double meanBurst() const { return meanBurst_; }

private:
    double draw() { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); }

    std::mt19937 random_;
    double share_;
    double meanBurst_;
    double enterBad_ = 0;
    double leaveBad_ = 1;
    bool bad_ = false;
};

} // namespace tevorin::teacher
