/*
 * Keeps the desktop from going idle through one of two bus services: begin asks the session bus
 * ScreenSaver service first and falls back to a logind idle block inhibitor on the system bus,
 * returning an assertion whose destruction releases the inhibition. ScreenSaverAssertion holds the
 * connection that made the request plus the cookie it returned, while LogindIdleAssertion holds
 * only a descriptor of its own. A null result means both services failed, and both error texts go
 * into one log line.
 */
#include "platform_linux/LinuxActivityInhibitor.hpp"

#include "diag/DiagLog.hpp"
#include "platform_linux/SdBusConnection.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tevorin::platform::linux_impl {

namespace {

class ScreenSaverAssertion final : public ActivityAssertion {
public:
    ScreenSaverAssertion(std::unique_ptr<SdBusConnection> bus, std::uint32_t cookie)
        : bus_(std::move(bus)), cookie_(cookie) {}
    // bus_ is destroyed only after this body has run, so the connection that owns the inhibition
    // is still open for UnInhibit; a failed call is logged with the error text that call filled
    // in.
    ~ScreenSaverAssertion() override {
        std::string error;
        auto reply = bus_->call(
            "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "UnInhibit",
            [this](sd_bus_message* m) { return sd_bus_message_append(m, "u", cookie_); }, &error);
        if (!reply) diag::DiagLog::log("螢幕保持喚醒解除失敗：" + error);
        // Closing the connection ends the inhibition even when UnInhibit failed.
    }

private:
    std::unique_ptr<SdBusConnection> bus_;
    std::uint32_t cookie_;
};

class LogindIdleAssertion final : public ActivityAssertion {
public:
    explicit LogindIdleAssertion(int fd) : fd_(fd) {}
    // Ownership of fd_ passes in at construction, and closing it releases the logind inhibitor.
    ~LogindIdleAssertion() override { ::close(fd_); }

private:
    int fd_;
};

// Opens a fresh session connection for each assertion, because that connection has to stay with
// the assertion; on any failure it returns null and error holds whatever the failing step wrote.
std::unique_ptr<ActivityAssertion> beginScreenSaver(const std::string& reason, std::string& error) {
    auto bus = SdBusConnection::open(SdBusConnection::Kind::session, &error);
    if (!bus) return nullptr;
    auto reply = bus->call(
        "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "Inhibit",
        [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "ss", LinuxActivityInhibitor::kApplicationName, reason.c_str());
        },
        &error);
    std::uint32_t cookie = 0;
    // sd_bus_message_read_basic returns a positive value only when it has read a value, so zero
    // (nothing to read) and negative errors both count as failure.
    if (!reply || sd_bus_message_read_basic(reply.get(), 'u', &cookie) <= 0) return nullptr;
    return std::make_unique<ScreenSaverAssertion>(std::move(bus), cookie);
}

// The four strings are what to inhibit ("idle"), who, why and the mode ("block"). The connection
// is dropped on return, because the returned descriptor alone keeps the inhibitor alive.
std::unique_ptr<ActivityAssertion> beginLogind(const std::string& reason, std::string& error) {
    auto bus = SdBusConnection::open(SdBusConnection::Kind::system, &error);
    if (!bus) return nullptr;
    auto reply = bus->call(
        "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "ssss", "idle", LinuxActivityInhibitor::kApplicationName, reason.c_str(),
                                         "block");
        },
        &error);
    int fd = -1;
    // F_DUPFD_CLOEXEC with a minimum of 3 yields a copy that is never stdin, stdout or stderr and
    // is not inherited across exec by spawned programs.
    if (!reply || sd_bus_message_read_basic(reply.get(), 'h', &fd) <= 0) return nullptr;
    // The reply owns its descriptor; ours must outlive it.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return nullptr;
    return std::make_unique<LogindIdleAssertion>(own);
}

} // namespace

// The logind path is tried only when ScreenSaver fails, and each path keeps its own error string
// so the log names both causes.
std::unique_ptr<ActivityAssertion> LinuxActivityInhibitor::begin(const std::string& reason) {
    std::string screenSaverError;
    if (auto assertion = beginScreenSaver(reason, screenSaverError)) return assertion;
    std::string logindError;
    if (auto assertion = beginLogind(reason, logindError)) return assertion;
    diag::DiagLog::log("螢幕保持喚醒不可用：ScreenSaver（" + screenSaverError + "），logind（" + logindError + "）");
    return nullptr;
}

} // namespace tevorin::platform::linux_impl
