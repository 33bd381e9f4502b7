#include "diag/DiagLog.hpp"

namespace tevorin::diag {
// Placeholder until the file writer lands: lines are dropped.
std::shared_ptr<DiagLogSink> makeDefaultDiagSink() { return nullptr; }
} // namespace tevorin::diag
