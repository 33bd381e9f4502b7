/*
 * Finds the student's graphical session through logind on the system bus. It takes seat0's active
 * session, keeps it only when it is a user session on X11 or Wayland, and resolves its user
 * through lookUpSession. The display details come from the session leader's environment, or else
 * from the usual places for an authority file. The bus connection is opened on first use and
 * dropped after a failed call, so the next call reconnects. Troubles are logged once each until a
 * session is found.
 */
#include "guard/SessionSource.hpp"

#include "platform_linux/SdBusConnection.hpp"
#include "util/FileIO.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace tevorin::guard {

namespace {

using platform::linux_impl::SdBusConnection;

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
// Each bus call waits at most 2 seconds.
constexpr std::uint64_t kTimeoutMicros = 2'000'000;

bool isFileOf(const std::string& path, uid_t uid) {
    struct stat st {};
    // stat follows links, so a link counts by the owner of its target.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid;
}

class LogindSessions final : public SessionSource {
public:
    explicit LogindSessions(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

    std::optional<Session> active() override {
        if (!bus_) {
            std::string error;
            bus_ = SdBusConnection::open(SdBusConnection::Kind::system, &error);
            if (!bus_) {
                once("cannot reach logind: " + error);
                return std::nullopt;
            }
        }
        std::string error;
        auto reply = bus_->property(kLogind, "/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat",
                                    "ActiveSession", "(so)", &error, kTimeoutMicros);
        if (!reply) {
            // The connection may have broken: a new one next time.
            bus_.reset();
            once("logind does not name seat0's active session: " + error);
            return std::nullopt;
        }
        const char* id = nullptr;
        const char* path = nullptr;
        // An empty id means the seat has no active session; nothing is logged for it.
        if (sd_bus_message_read(reply.get(), "(so)", &id, &path) <= 0 || id == nullptr || *id == '\0')
            return std::nullopt;
        const std::string object = path;
        const auto text = [&](const char* name) {
            return bus_->stringProperty(kLogind, object.c_str(), kSessionInterface, name, 's', kTimeoutMicros)
                .value_or("");
        };
        const std::string type = text("Type");
        // The greeter, a lock screen's own session or a text console: no student there.
        if (text("Class") != "user" || (type != "x11" && type != "wayland")) return std::nullopt;
        auto leaderReply =
            bus_->property(kLogind, object.c_str(), kSessionInterface, "Leader", "u", nullptr, kTimeoutMicros);
        std::uint32_t leader = 0;
        // If the Leader property cannot be read, leader stays 0 and the environment step is
        // skipped.
        if (leaderReply) sd_bus_message_read_basic(leaderReply.get(), 'u', &leader);
        auto found = lookUpSession(text("Name"), text("Display"), std::nullopt);
        if (!found.session) {
            once("the active session's user cannot run the student: " + found.error);
            return std::nullopt;
        }
        auto session = *found.session;
        session.id = id;
        session.type = type;
        // The leader's environment is read from /proc; a file that cannot be read gives an empty
        // block and no values.
        if (leader != 0) {
            std::ifstream file("/proc/" + std::to_string(leader) + "/environ", std::ios::binary);
            const std::string environ((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            const auto seen = parseSessionEnvironment(environ);
            session.xauthority = seen.xauthority;
            session.waylandDisplay = seen.waylandDisplay;
        }
        // Where display managers put the authority file when the leader's environment does not say.
        if (!session.xauthority && type == "x11") {
            // The per-user gdm path is tried before the home folder, and a file is taken only when
            // it belongs to the session's user.
            for (const auto& candidate :
                 {"/run/user/" + std::to_string(session.uid) + "/gdm/Xauthority", session.home + "/.Xauthority"})
                if (isFileOf(candidate, session.uid)) {
                    session.xauthority = candidate;
                    break;
                }
        }
        // A Wayland session whose leader did not name its display gets wayland-0.
        if (type == "wayland" && !session.waylandDisplay) session.waylandDisplay = "wayland-0";
        // Clearing the last line lets the same trouble be logged again after a success.
        logged_.clear();
        return session;
    }

private:
    // Each trouble once until things work again: the guard asks every second.
    void once(const std::string& line) {
        // A line equal to the last one logged is dropped, so an unchanged trouble does not repeat
        // every second.
        if (line == logged_) return;
        logged_ = line;
        log_(line);
    }

    std::function<void(const std::string&)> log_;
    std::unique_ptr<SdBusConnection> bus_;
    std::string logged_;
};

} // namespace

// Splits an environ block at NUL bytes; a last entry without a trailing NUL is still read. Entries
// with an empty value are skipped, and a later entry of the same name wins. For example,
// "A=1\0XAUTHORITY=/x" gives xauthority "/x".
SessionEnvironment parseSessionEnvironment(std::string_view environ) {
    SessionEnvironment out;
    while (!environ.empty()) {
        const auto end = environ.find('\0');
        const auto entry = environ.substr(0, end);
        // A path the session's user could point anywhere is only ever used as that user.
        if (entry.starts_with("XAUTHORITY=") && entry.size() > 11) out.xauthority = std::string(entry.substr(11));
        if (entry.starts_with("WAYLAND_DISPLAY=") && entry.size() > 16)
            out.waylandDisplay = std::string(entry.substr(16));
        if (end == std::string_view::npos) break;
        environ.remove_prefix(end + 1);
    }
    return out;
}

std::unique_ptr<SessionSource> makeLogindSessions(std::function<void(const std::string&)> log) {
    return std::make_unique<LogindSessions>(std::move(log));
}

} // namespace tevorin::guard
