#pragma once
// The listening socket a parent process hands over the way systemd's socket activation does:
// descriptor 3, with LISTEN_PID naming this process and LISTEN_FDS at least 1. The guard binds the
// machine's port itself and starts the student this way, so no other process of the user can
// listen there and a restarted student keeps the same socket.
// Thread-safety: call once, at start, before any thread is started (it changes the environment).
#include "util/FileIO.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tevorin::platform::linux_impl {

struct HandedOverSocket {
    // The socket (close-on-exec from now on), or null when none was handed over or descriptor 3 is
    // not a listening stream socket; `error` then says why, empty when nothing was handed over.
    std::shared_ptr<const util::UniqueFd> socket;
    std::string error;
    // With a socket from the guard: how often it started this student again in the session.
    std::optional<int> guardRestarts;
    // With a socket from the guard: the Unix socket on which the guard answers this process.
    std::optional<std::string> guardSocket;
    // A second descriptor (4), a listening Unix socket: where later copies of the student ask this
    // one to show itself.
    std::shared_ptr<util::UniqueFd> instanceSocket;
    // A third (5), a listening TCP socket: the relay's own port.
    std::shared_ptr<const util::UniqueFd> relaySocket;
};

// Takes the socket and removes LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES and the guard's restart count
// and socket from the environment, so
// the programs this one starts do not believe they were handed it too.
HandedOverSocket takeHandedOverSocket();

} // namespace tevorin::platform::linux_impl
