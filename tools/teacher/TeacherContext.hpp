#pragma once
// What every teacher command shares: the network runtime, the classroom authentication and the
// teacher's identity. The teacher keeps no preferences: the PIN comes from the command line only
// and is never written anywhere.
#include "TeacherOptions.hpp"

#include "net/PeerConnection.hpp"
#include "platform/AsioRuntime.hpp"
#include "platform/Clock.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "util/HostPort.hpp"

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tevorin::teacher {

struct TeacherContext {
    explicit TeacherContext(const TeacherOptions& options, std::string senderID)
        : options(options), senderID(std::move(senderID)), runtime(2),
          auth(options.classroomSettings(), nullptr, platform::SystemClock::instance()) {}

    net::PeerConnection::Dependencies linkDependencies(platform::ExecutorPtr commandExecutor) {
        return {runtime.context(), std::move(commandExecutor), auth, platform::SystemClock::instance(),
                runtime.makeStrand("tevorin.teacher.shared")};
    }

    const TeacherOptions& options;
    std::string senderID;
    platform::AsioRuntime runtime;
    protocol::ClassroomAuth auth;
};

// The one HOST:PORT operand of `command`; a usage error is written to `err` when there is none.
std::optional<util::HostPort> singleTarget(const TeacherOptions& options, std::string_view command, std::ostream& err);

int runDiscover(TeacherContext& context, std::ostream& out, std::ostream& err);
int runSend(TeacherContext& context, std::ostream& out, std::ostream& err);
int runLoad(TeacherContext& context, std::ostream& out, std::ostream& err);
int runStream(TeacherContext& context, std::ostream& out, std::ostream& err);
int runProbe(TeacherContext& context, std::ostream& out, std::ostream& err);
int runRelayAssign(TeacherContext& context, std::ostream& out, std::ostream& err);
int runRelayDegrade(TeacherContext& context, std::ostream& out, std::ostream& err);

} // namespace tevorin::teacher

#include "net/PeerBrowser.hpp"

#include <functional>
#include <vector>

namespace tevorin::teacher {

// Browses for `seconds` and returns every distinct node seen; `onNew` runs for each as it appears.
// Without a reachable avahi-daemon nothing is found.
std::vector<net::PeerBrowser::DiscoveredPeer>
discoverPeers(TeacherContext& context, double seconds,
              const std::function<void(const net::PeerBrowser::DiscoveredPeer&)>& onNew);

} // namespace tevorin::teacher
