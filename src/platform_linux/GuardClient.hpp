#pragma once
// The student's side of the guard's Unix socket: one connection per request, a JSON line each way.
// Reads are answered from a copy at most recheckSeconds old, since the PIN is read for every
// message; every change asks the guard and drops the copy. When the guard cannot be reached the
// last values it gave stand, and a lock reads as in force.
// Thread-safety: all members are safe from any thread.
#include "platform/Clock.hpp"
#include "platform/GuardChannel.hpp"

#include <boost/json/object.hpp>

#include <mutex>
#include <optional>
#include <string>

namespace tevorin::platform::linux_impl {

class GuardClient final : public GuardChannel {
public:
    static constexpr double recheckSeconds = 0.25;
    // The password's hash takes a while, longer under a sanitizer.
    static constexpr int kAnswerTimeoutMilliseconds = 15000;

    explicit GuardClient(std::string socketPath, const Clock& clock = SystemClock::instance());

    std::optional<Values> read() override;
    bool takeOver(const Legacy& values) override;
    Verdict verifyAdminPassword(std::string_view password) override;
    bool setAdminPassword(std::string_view password, const std::optional<std::string>& teacherCommand) override;
    bool setLocked(bool locked, const std::optional<std::string>& teacherCommand) override;
    bool setClassroomPIN(const std::optional<std::string>& pin) override;
    bool setTLSEnabled(std::optional<bool> enabled) override;
    bool setDeviceID(std::string_view id) override;
    bool authorizeQuit(const std::optional<std::string>& teacherCommand) override;
    std::optional<UpdateProgress> applyUpdate(const std::string& archive, const std::string& signature) override;
    std::optional<UpdateProgress> updateProgress() override;
    std::optional<std::string> signCompositorLock(const std::string& purpose, const std::string& nonce) override;

    // The values last read, or the fail-closed defaults before any read.
    Values lastKnown() const;

private:
    std::optional<boost::json::object> request(const boost::json::object& request) const;
    bool change(const boost::json::object& request);
    std::optional<UpdateProgress> progress(const boost::json::object& request) const;

    const std::string path_;
    const Clock& clock_;
    mutable std::mutex mutex_;
    std::optional<Values> values_;
    double readAt_ = 0;
    bool fresh_ = false;
};

} // namespace tevorin::platform::linux_impl
