/*
 * Parses the command line into TeacherOptions, then hands one TeacherContext, built from those
 * options and a sender ID, to the handler its command names, and returns that handler's status as
 * the exit status. For the length of a run, diagnostic reports from the links go to the error
 * stream through a sink installed before the context exists and removed after the context's
 * runtime is stopped. Usage problems end with status 2: an unparsable line, a missing command or
 * an unknown command. In each of these cases no handler runs.
 */
#include "TeacherStation.hpp"

#include "TeacherContext.hpp"
#include "diag/DiagLog.hpp"
#include "platform/HostName.hpp"

#include <mutex>
#include <ostream>

namespace tevorin::teacher {

namespace {

// The teacher tool keeps no diagnostic file: what the links report goes to standard error.
class ErrorStreamDiagSink final : public diag::DiagLogSink {
public:
    // Holds err by reference and does not own it, so the stream passed to run() must outlive the
    // time the sink is installed.
    explicit ErrorStreamDiagSink(std::ostream& err) : err_(err) {}
    // The timestamp is ignored. Each report gets the same "tevorin-teacher: " prefix as the tool's
    // own errors, and std::endl flushes it so it appears at once.
    void write(std::string message, std::chrono::system_clock::time_point) override {
        // Links run on the station's own runtime, so several threads can report at the same time;
        // the lock keeps each line whole on the stream.
        std::lock_guard lock(mutex_);
        err_ << "tevorin-teacher: " << message << std::endl;
    }

private:
    // Borrowed stream shared with run(), which writes its own errors to it too.
    std::ostream& err_;
    // Serialises write() calls only; it does not cover what run() writes to the same stream
    // directly.
    std::mutex mutex_;
};

} // namespace

// Shared check for commands that take exactly one HOST:PORT operand. Any other operand count
// prints "<command> needs HOST:PORT", and an operand that util::parseHostPort rejects is printed
// back. Both cases give none, so callers only test the result because the message is already
// written. For example, two operands such as "a:1 b:2" fail the count before any parsing.
std::optional<util::HostPort> singleTarget(const TeacherOptions& options, std::string_view command, std::ostream& err) {
    if (options.operands.size() != 1) {
        err << "tevorin-teacher: " << command << " needs HOST:PORT\n";
        return std::nullopt;
    }
    auto endpoint = util::parseHostPort(options.operands[0]);
    if (!endpoint) err << "tevorin-teacher: not a HOST:PORT: " << options.operands[0] << "\n";
    return endpoint;
}

TeacherStation::TeacherStation(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

// One fixed string. run() prints it to out for --help, and to err when options were given without
// a command.
std::string TeacherStation::helpText() {
    return "Usage: tevorin-teacher [options] COMMAND [operands]\n"
           "\n"
           "A command-line teacher station for Tevorin students.\n"
           "\n"
           "Commands:\n"
           "  discover                         browse the LAN and print each student as one JSON line\n"
           "                                   (name, role, id, address, port) for --duration seconds\n"
           "  send HOST:PORT KIND [PAYLOAD]    send one control message and print every message the\n"
           "                                   student sends back as one JSON line\n"
           "  send --all KIND [PAYLOAD]        the same to every student discovered within --duration\n"
           "  send --greet HOST:PORT KIND ...  open with the teacher's hello first (a relay takes commands\n"
           "                                   only from a link that greeted as the teacher)\n"
           "  send HOST:PORT lock|unlock       greets, sends it and waits up to --timeout for the student's\n"
           "                                   lock state, printed as {\"lockState\":{...},\"senderID\":...};\n"
           "                                   exit 4 when the lock is not fully in force (or still on)\n"
           "  load HOST:PORT                   open --connections links, send --pings pings on each,\n"
           "                                   one at a time, and report answers and round trips\n"
           "  stream HOST:PORT                 send streamStart, then an H.264 test pattern (libx264) for\n"
           "                                   --duration seconds (default 10), answering requestKeyframe\n"
           "                                   (one forced keyframe per 300 ms for the room at most);\n"
           "                                   prints one JSON line (frames, keyframes, keyframeRequests,\n"
           "                                   keyframesOnRequest, audioPackets, seconds)\n"
           "  stream --multicast [GROUP] HOST:PORT...\n"
           "                                   tell every student streamStart \"multicast\", then send the\n"
           "                                   video (UDP 7100) and audio (UDP 7200) once to the group\n"
           "                                   (default 239.255.42.99, TTL 1) in chunks with XOR parity;\n"
           "                                   students' multicastRepair requests get the lost chunks\n"
           "                                   once more, by multicast; the JSON line adds the datagrams\n"
           "                                   and bytes sent, repairRequests and chunksResent\n"
           "  probe HOST:PORT...               start the multicast probe on every student, send --rate\n"
           "                                   probe datagrams per second to UDP 7000 for --duration\n"
           "                                   seconds (default 10), print each student's report (every\n"
           "                                   5 s) as one JSON line, then stop the probe\n"
           "  relay-assign RELAY ID@HOST:PORT...\n"
           "                                   tell a relay student which students to serve (--slot N,\n"
           "                                   default 1; --replace drops the relay's other outward links)\n"
           "  relay-degrade RELAY primary|secondary [ID]\n"
           "                                   switch one student of a relay, or all of them, to a tier\n"
           "A stream or probe through a relay prints the relay's relayRegister and relayTelemetry messages\n"
           "as JSON lines as they arrive.\n"
           "\n"
           "Options:\n"
           "  --classroom-pin PIN              sign every message with the classroom PIN\n"
           "  --tls                            use TLS-PSK (the default whenever a PIN is given)\n"
           "  --no-tls                         plain links even with a PIN\n"
           "  --timeout SECONDS                how long to wait for links and answers (default 3)\n"
           "  --duration SECONDS               how long discovery browses (default 3), or a stream or a\n"
           "                                   probe runs (default 10)\n"
           "  --name NAME                      sender name (default Teacher)\n"
           "  --id ID                          sender ID, without \"|\" (default teacher-<host name>)\n"
           "  --connections N, --pings M       load test size (default 64 x 1000)\n"
           "Stream options:\n"
           "  --size WxH, --fps N, --bitrate BPS, --gop N   encoding (default 1280x720, 30, 4000000, 60)\n"
           "  --pattern bars|detailed          moving bars (default), or a classroom-like screen: small text\n"
           "                                   scrolling beside a moving picture with grain, which keeps\n"
           "                                   a classroom bitrate busy (about 6000000 at 1920x1080)\n"
           "  --color RRGGBB                   a solid colour instead of a pattern\n"
           "  --stamp-time                     draw each picture's capture time (CLOCK_MONOTONIC, in\n"
           "                                   microseconds mod 2^32) as a code of black and white cells in\n"
           "                                   the top right corner, for measuring capture to screen\n"
           "  --tier primary|secondary|both    send tier-tagged FZT2 frames with timestamps; both: each\n"
           "                                   picture also goes as a secondary frame at half the size\n"
           "  --resize-at SECONDS WxH          change the picture size mid-stream\n"
           "  --drop-first-keyframe            start with predicted frames\n"
           "  --jpeg                           send JPEG pictures instead of H.264\n"
           "  --record FILE                    also write every video and FZS2 audio wire message to FILE\n"
           "  --audio tone[:HZ]|FILE           also send audio, paced in real time: a sine at HZ (default\n"
           "                                   440) at about -12 dBFS, or any audio file, looped; as AAC-LC\n"
           "                                   128 kbit/s FZS2 packets of 1024 frames whose capture times\n"
           "                                   share the video's clock; video then goes as tier-tagged FZT2\n"
           "                                   frames (primary unless --tier says otherwise)\n"
           "  --audio-codec aac|pcm            pcm: FZS2 packets of 360 16-bit frames instead of AAC\n"
           "  --audio-legacy fzau|apau         the legacy FZAU or APAU PCM packets instead of FZS2\n"
           "  --av-offset MS                   add MS (may be negative) to the audio capture times\n"
           "  --audio-flush-at SECONDS         then send one mute/flush packet and no more audio\n"
           "Multicast options:\n"
           "  --interface ADDR                 send from the interface with this IPv4 address (default:\n"
           "                                   the wired LAN link of the default route)\n"
           "  --loss PERCENT                   drop this share of datagrams at random before sending\n"
           "  --loss-burst MEAN                lose datagrams in runs of MEAN on average (default 1:\n"
           "                                   independent losses), same long-run share as --loss\n"
           "  --seed N                         seed of that random loss (default 1), for repeatable runs\n"
           "  --fec xor|rs|none                parity of chunked messages: rs (default) Reed-Solomon\n"
           "                                   shards per block of up to 128 chunks, repairing as many\n"
           "                                   losses as it has shards; xor one parity per 8 chunks,\n"
           "                                   repairing one loss (what older students understand)\n"
           "  --parity-share PERCENT           Reed-Solomon shards per 100 chunks (default 12.5)\n"
           "  --rate N                         probe datagrams per second (default 100)\n"
           "  --help                           show this text\n"
           "\n"
           "KIND is a message kind such as ping, lock, unlock, shutdown, restart, launchApp,\n"
           "deleteAllFiles, setAdminPassword, setBrightness, streamStart, streamStop,\n"
           "multicastProbeStart, multicastProbeStop.\n"
           "Exit status: 0 done, 1 no answer in time, 2 usage error, 3 link failed, 4 the lock is not\n"
           "fully in force after lock (or still on after unlock).\n";
}

int TeacherStation::run(std::ostream& out, std::ostream& err) {
    std::string error;
    // A parse failure yields none and leaves the reason in error.
    auto options = TeacherOptions::parse(arguments_, error);
    if (!options) {
        err << "tevorin-teacher: " << error << "\n"
            << "Try tevorin-teacher --help\n";
        // Bad options are a usage error, reported before any link is made.
        return 2;
    }
    // --help wins over any command: the text goes to out and the exit is 0. An empty command means
    // only options were given, so the same text goes to err as a usage error.
    if (options->help || options->command.empty()) {
        (options->help ? out : err) << helpText();
        return options->help ? 0 : 2;
    }
    // The default sender ID is "teacher-" plus the host's display name, or "teacher-station" when
    // no name is available; --id replaces the whole value.
    const std::string senderID =
        options->senderID.value_or("teacher-" + platform::hostDisplayName().value_or("station"));
    // Installed before the context is built, so links created by the context or by any handler
    // report to err from the start.
    diag::DiagLog::install(std::make_shared<ErrorStreamDiagSink>(err));
    TeacherContext context(*options, senderID);
    // Starts at 2 so that an unknown command, which runs no handler, exits as a usage error.
    int status = 2;
    // Each handler gets the same context and streams and returns the exit status itself.
    if (options->command == "discover") {
        status = runDiscover(context, out, err);
    } else if (options->command == "send") {
        status = runSend(context, out, err);
    } else if (options->command == "load") {
        status = runLoad(context, out, err);
    } else if (options->command == "stream") {
        status = runStream(context, out, err);
    } else if (options->command == "probe") {
        status = runProbe(context, out, err);
    } else if (options->command == "relay-assign") {
        status = runRelayAssign(context, out, err);
    } else if (options->command == "relay-degrade") {
        status = runRelayDegrade(context, out, err);
    } else {
        err << "tevorin-teacher: unknown command " << options->command << "\n";
    }
    // The runtime is stopped while the sink is still installed, so reports from links as they
    // close still reach err; the context itself is destroyed only when run() returns.
    context.runtime.stop();
    // Uninstalled before returning, so nothing logs into err through this sink once run() is over.
    diag::DiagLog::install(nullptr);
    return status;
}

} // namespace tevorin::teacher
