#pragma once
// Where the guard learns which graphical session the student belongs in: logind's active session
// on seat0 (a user's X11 or Wayland session; none on the greeter or a text console), or, for tests
// and fixed set-ups, one static session given on the command line.
// Thread-safety: the guard's thread only.
#include "guard/StudentSupervisor.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tevorin::guard {

class SessionSource {
public:
    virtual ~SessionSource() = default;
    // The session the student should run in now; none: no student should run.
    virtual std::optional<Session> active() = 0;
};

class StaticSession final : public SessionSource {
public:
    explicit StaticSession(Session session) : session_(std::move(session)) {}
    std::optional<Session> active() override { return session_; }

private:
    Session session_;
};

// logind over the system bus; asked again on every call (the guard asks about once a second).
std::unique_ptr<SessionSource> makeLogindSessions(std::function<void(const std::string&)> log);

// What a session's environment says, from a process of that session (its leader): the X authority
// file and the Wayland display. Entries are NAME=VALUE separated by NUL, as in /proc/PID/environ.
struct SessionEnvironment {
    std::optional<std::string> xauthority;
    std::optional<std::string> waylandDisplay;
};
SessionEnvironment parseSessionEnvironment(std::string_view environ);

} // namespace tevorin::guard
