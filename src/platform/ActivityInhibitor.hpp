#pragma once
// Keeps the display and the system from going idle while an assertion lives.
// Thread-safety: begin() and destroying an assertion may happen on any thread, one at a time.
#include <memory>
#include <string>

namespace tevorin::platform {

// Destroying the assertion ends it.
class ActivityAssertion {
public:
    virtual ~ActivityAssertion() = default;
};

class ActivityInhibitor {
public:
    virtual ~ActivityInhibitor() = default;
    // Null when no idle inhibition is available (the failure is logged by the implementation).
    virtual std::unique_ptr<ActivityAssertion> begin(const std::string& reason) = 0;
};

} // namespace tevorin::platform
