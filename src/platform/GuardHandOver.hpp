#pragma once
// What the root guard hands the student it starts, besides the listening socket (descriptor 3,
// LISTEN_PID and LISTEN_FDS): how often it started the student again in this session, and the
// socket on which the student reaches it.
// Thread-safety: constants.
namespace tevorin::platform {

inline constexpr const char* kGuardRestartsVariable = "TEVORIN_GUARD_RESTARTS";
inline constexpr const char* kGuardSocketVariable = "TEVORIN_GUARD_SOCKET";

} // namespace tevorin::platform
