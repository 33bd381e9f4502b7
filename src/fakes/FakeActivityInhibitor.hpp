/*
 * Stands in for an activity inhibitor in tests: begin() records the reason and counts the call.
 * Unless failBegin is set, it returns an assertion that keeps active one higher until the
 * assertion is destroyed.
 */
#pragma once
// Counts begun and ended assertions. Thread-safety: safe from any thread.
#include "platform/ActivityInhibitor.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace tevorin::platform::fake {

class FakeActivityInhibitor final : public ActivityInhibitor {
public:
    std::unique_ptr<ActivityAssertion> begin(const std::string& reason) override {
        {
            std::lock_guard lock(mutex_);
            lastReason_ = reason;
        }
        ++beginCalls;
        if (failBegin) return nullptr;
        ++active;
        // The assertion holds a reference to this inhibitor's counter, so the inhibitor must
        // outlive every assertion it handed out.
        return std::make_unique<Assertion>(active);
    }
    std::string lastReason() const {
        std::lock_guard lock(mutex_);
        return lastReason_;
    }

    std::atomic<bool> failBegin{false};
    std::atomic<int> beginCalls{0};
    std::atomic<int> active{0}; // assertions alive now

private:
    class Assertion final : public ActivityAssertion {
    public:
        explicit Assertion(std::atomic<int>& active) : active_(active) {}
        ~Assertion() override { --active_; }

    private:
        std::atomic<int>& active_;
    };

    mutable std::mutex mutex_;
    std::string lastReason_;
};

} // namespace tevorin::platform::fake
