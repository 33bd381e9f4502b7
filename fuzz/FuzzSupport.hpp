#pragma once
// Shared pieces of the wire-parser fuzz targets: a silent diagnostic sink, a fixed clock and
// tolerant double comparison (Boost.JSON 1.81 reads extreme doubles to within a few ULP only).
#include "diag/DiagLog.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace tevorin::fuzz {

class NullDiagSink final : public diag::DiagLogSink {
public:
    void write(std::string, std::chrono::system_clock::time_point) override {}
};

// Refusal lines must not reach the real log file on every input.
inline void silenceDiagLog() {
    static const bool installed = [] {
        diag::DiagLog::install(std::make_shared<NullDiagSink>());
        return true;
    }();
    (void)installed;
}

inline bool nearlyEqual(double a, double b) {
    if (a == b) return true;
    double scale = std::max(std::fabs(a), std::fabs(b));
    return std::fabs(a - b) <= scale * 1e-12 || std::fabs(a - b) < 1e-300;
}

} // namespace tevorin::fuzz
