#pragma once
// Idle inhibition: org.freedesktop.ScreenSaver.Inhibit on the session bus (desktops drop the
// inhibition when its caller leaves the bus, so the assertion keeps its connection open), else a
// logind "idle" block inhibitor on the system bus (held as long as its file descriptor is open).
// Thread-safety: begin() and the assertions' destruction from one thread at a time.
#include "platform/ActivityInhibitor.hpp"

namespace tevorin::platform::linux_impl {

class LinuxActivityInhibitor final : public ActivityInhibitor {
public:
    static constexpr const char* kApplicationName = "Tevorin";
    std::unique_ptr<ActivityAssertion> begin(const std::string& reason) override;
};

} // namespace tevorin::platform::linux_impl
