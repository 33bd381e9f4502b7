#pragma once
// What the root guard hands the student it starts, besides the listening socket (descriptor 3,
// LISTEN_PID and LISTEN_FDS): how often it started the student again in this session.
// Thread-safety: constants.
namespace tevorin::platform {

inline constexpr const char* kGuardRestartsVariable = "TEVORIN_GUARD_RESTARTS";

} // namespace tevorin::platform
