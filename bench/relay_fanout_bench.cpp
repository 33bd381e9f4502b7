// A relay's fan-out cost, measured against a running `tevorin-student --headless --relay`: one
// teacher link replays a recorded tier-tagged stream in real time and 40 light readers (student
// greetings, header parsing only, no decoding) receive it through the relay.
// Phase "fan-out": the relay's CPU time against memcpy of the bytes it sent, and the latency from
// the teacher's send instant to each reader. Phase "isolation": one reader stops reading (its link
// stays open); the others must still get every frame, and the relay's memory must stay bounded.
// Usage: relay_fanout_bench RECORDING --relay-pid PID --port PORT [--seconds S] [--readers N]
#include "Recording.hpp"

#include "net/PeerConnection.hpp"
#include "net/RelayFramePacket.hpp"
#include "net/StreamPackets.hpp"
#include "platform/AsioRuntime.hpp"
#include "platform/Clock.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "protocol/CommandMessage.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tevorin;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Frames go out one per 1/30 s, and a phase holds seconds × kFps frames: the default 20 s gives
// 600 frames per phase.
constexpr double kFps = 30;
// The relay's CPU seconds during the fan-out phase, as a percentage of the phase's stream seconds,
// must stay under this value for cpuMet.
constexpr double kTargetCorePercent = 25;
// Serves twice: as the p99 target for both phases, and (as 5000 µs) as the threshold above which a
// single copy counts as late.
constexpr double kTargetP99Ms = 5;
// Pings run on this period, but only once a reader is paused: keepAliveTick is started from
// pause() alone, so readers that keep reading never ping.
constexpr auto kKeepAliveInterval = std::chrono::seconds(5);

// The same clock stamps a frame at send (main writes it at offset 9) and is read again at receipt,
// so latency is a difference of two readings on one machine.
std::uint64_t nowMicros() {
    return net::RelayFramePacket::nowMicros(platform::SystemClock::instance());
}

// One frame as a reader saw it: the sequence number taken from the frame header, and the receive
// time minus the send stamp, in microseconds.
struct Sample {
    std::uint32_t seq;
    std::int64_t latencyUs;
};

// One downstream student that only reads: a plain WebSocket client, so the measurement is the
// relay's and not a receiver's. Runs on its own strand of the readers' io_context (one thread:
// a second one measured no better and takes a core from the relay).
class Reader : public std::enable_shared_from_this<Reader> {
public:
    // Samples are reserved up front, so push_back in onMessage does not reallocate while latencies
    // are being taken; main asks for two phases' worth plus 64. The timer shares the stream's
    // strand, so timer, read and ping handlers never run at once.
    Reader(asio::io_context& io, std::string senderID, std::atomic<int>& acknowledged, std::size_t expectedFrames)
        : ws_(asio::make_strand(io)), keepAlive_(ws_.get_executor()), senderID_(std::move(senderID)),
          acknowledged_(acknowledged) {
        samples_.reserve(expectedFrames);
    }

    // Chains connect, no-delay, WebSocket handshake, binary mode, hello write and then the read
    // loop; each step runs only if the previous one succeeded, and any error ends the chain in
    // fail(). Every handler holds a shared_ptr, so the Reader lives as long as work is pending. A
    // hello that fails to encode is sent as an empty message.
    void start(const tcp::endpoint& relay, const protocol::ClassroomAuth& auth) {
        hello_ = protocol::CommandMessage::hello(auth, protocol::PeerNodeRole::student, senderID_, senderID_)
                     .encoded()
                     .value_or("");
        beast::get_lowest_layer(ws_).async_connect(relay, [self = shared_from_this()](beast::error_code error) {
            if (error) return self->fail(error);
            // Disables Nagle's algorithm, so the small hello and later pings leave at once instead
            // of waiting to coalesce.
            beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true));
            self->ws_.async_handshake("127.0.0.1", "/", [self](beast::error_code error) {
                if (error) return self->fail(error);
                self->ws_.binary(true);
                self->ws_.async_write(asio::buffer(self->hello_), [self](beast::error_code error, std::size_t) {
                    if (error) return self->fail(error);
                    self->read();
                });
            });
        });
    }

    // Stops taking messages off the socket. Pings keep going out, so the relay still hears from
    // this link and keeps it: only its sending side is stuck.
    void pause() {
        // Posted to the strand, so paused_ changes on the same strand read() checks it. A read
        // already in flight still completes and may record one more frame; after that no read is
        // re-armed, the socket fills, and the relay's sends to this link back up.
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            self->paused_ = true;
            self->keepAliveTick();
        });
    }

    // closing_ is set before the socket closes, so the aborted read, ping and timer handlers that
    // follow reach fail() and are ignored rather than recorded as a lost link.
    void close() {
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            self->closing_ = true;
            self->keepAlive_.cancel();
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
        });
    }

    // main reads these only after stopReaders() has joined the reader thread, so no handler can
    // still be appending.
    const std::vector<Sample>& samples() const { return samples_; }
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }

private:
    // At most one async_read is outstanding. Once paused_ is set the loop is not re-armed, which
    // is how a reader stops taking messages.
    void read() {
        if (paused_) return;
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (error) return self->fail(error);
            self->onMessage();
            self->read();
        });
    }

    // A tier-tagged frame becomes a sample, with latency now minus its stamp: a frame stamped at
    // 1,000,000 µs and received at 1,002,300 µs gives 2300 µs. Any other message is parsed as a
    // command only until the first helloAck, which bumps the shared counter once per reader; later
    // non-frame messages are dropped.
    void onMessage() {
        const auto data = buffer_.cdata();
        const util::ByteView message(static_cast<const std::uint8_t*>(data.data()), data.size());
        if (const auto tiered = net::Fzt2View::parse(message)) {
            samples_.push_back({tiered->seq, static_cast<std::int64_t>(nowMicros() - tiered->timestampUs)});
        } else if (!registered_) {
            const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
            auto command = protocol::CommandMessage::parse(text);
            if (command && command->type() == protocol::CommandType::helloAck) {
                registered_ = true;
                acknowledged_.fetch_add(1);
            }
        }
        // The flat_buffer appends across reads, so it is emptied here to give each message a fresh
        // buffer.
        buffer_.consume(buffer_.size());
    }

    // Re-arms itself only after each ping completes. A timer error (the cancel in close()) ends
    // the loop quietly; a failed ping goes to fail(), and main reads that as the relay having
    // closed the stuck link.
    void keepAliveTick() {
        keepAlive_.expires_after(kKeepAliveInterval);
        keepAlive_.async_wait([self = shared_from_this()](beast::error_code error) {
            if (error) return;
            self->ws_.async_ping({}, [self](beast::error_code error) {
                if (error) return self->fail(error);
                self->keepAliveTick();
            });
        });
    }

    // Keeps only the first error and reports none after close(). It closes nothing: the handler
    // chain that called it simply stops.
    void fail(beast::error_code error) {
        if (closing_ || failed_) return;
        failed_ = true;
        error_ = error.message();
    }

    websocket::stream<beast::tcp_stream> ws_;
    asio::steady_timer keepAlive_;
    beast::flat_buffer buffer_;
    std::string senderID_;
    std::string hello_;
    // Shared by every reader and polled by the main thread during registration, hence atomic.
    std::atomic<int>& acknowledged_;
    std::vector<Sample> samples_;
    bool registered_ = false;
    bool paused_ = false;
    bool closing_ = false; // errors from here on are our own doing
    bool failed_ = false;
    std::string error_;
};

// A recorded frame, with the flags inspectWireFrame found; both flags are passed straight to
// sendPrepackedFrame on every send.
struct Frame {
    util::Bytes wire; // "FZT2"
    bool isKeyframe;
    bool isH264;
};

// utime + stime of `pid` in seconds; negative once the process is gone.
double processCpuSeconds(pid_t pid) {
    // A missing stat file (no such process) makes getline fail and returns -1.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return -1;
    // Fields after the command name, which may hold spaces: state is field 3, utime 14, stime 15.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // Reads up to field 15 and sums utime and stime, which are in clock ticks: with 100 ticks per
    // second, 180 + 70 ticks gives 2.5 s.
    for (int index = 3; index <= 15 && rest >> field; ++index) {
        // A zombie keeps its stat file, so states Z and X count as gone too.
        if (index == 3 && (field == "Z" || field == "X")) return -1;
        if (index >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "VmRSS"/"VmHWM" line of /proc/PID/status in MB.
double processMemoryMB(pid_t pid, const std::string& key) {
    // Status values are in kB: "VmRSS:   51200 kB" parses as 51200, because stod skips the spaces
    // and stops at " kB", giving 50 MB. A missing key or process gives -1.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 is a prefix test, and the colon keeps a key from matching a longer
        // name.
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
    return -1;
}

// Alive means a readable stat whose state is neither zombie nor dead.
bool processAlive(pid_t pid) {
    return processCpuSeconds(pid) >= 0;
}

// The first field of /proc/loadavg, the one-minute average; -1 if the file cannot be read.
double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = -1;
    in >> load;
    return load;
}

// The physical floor of fan-out: every byte the relay sent copied once, in frame-sized pieces.
double memcpySeconds(const std::vector<std::size_t>& pieces) {
    // largest starts at 1, so an empty list still allocates. The buffers are at least 64 MiB, or
    // the largest piece if that is bigger, so every piece fits. The offset wraps to 0 when the
    // next piece would pass the end, and the best of three rounds is kept.
    std::size_t largest = 1;
    for (auto piece : pieces)
        largest = std::max(largest, piece);
    std::vector<std::uint8_t> from(std::max<std::size_t>(64 * 1024 * 1024, largest), 1);
    std::vector<std::uint8_t> to(from.size());
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t offset = 0;
        for (auto piece : pieces) {
            if (offset + piece > from.size()) offset = 0;
            std::memcpy(to.data() + offset, from.data() + offset, piece);
            offset += piece;
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (to[static_cast<std::size_t>(round)] != 1) std::abort(); // keeps the copies
    }
    return best;
}

// Writes the low `width` bytes of value, most significant first: 0x01020304 with width 4 gives 01
// 02 03 04. offset + width must be within bytes.
void putBigEndian(util::Bytes& bytes, std::size_t offset, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

struct Latency {
    double p50Ms = 0, p99Ms = 0, maxMs = 0;
    std::size_t count = 0;
};

// Takes the vector by value and sorts it, so callers move theirs in. Percentiles pick index
// floor(q × (n − 1)): with 101 samples p99 is index 99, and with one sample all three figures
// equal it. An empty input gives zeros and count 0.
Latency latencyOf(std::vector<std::int64_t> micros) {
    Latency result;
    result.count = micros.size();
    if (micros.empty()) return result;
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        return static_cast<double>(micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]) /
               1000.0;
    };
    result.p50Ms = at(0.50);
    result.p99Ms = at(0.99);
    result.maxMs = static_cast<double>(micros.back()) / 1000.0;
    return result;
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

} // namespace

int main(int argc, char** argv) {
    // Writing to a socket the relay has closed then returns an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::cerr << "usage: relay_fanout_bench RECORDING --relay-pid PID --port PORT [--seconds S] [--readers N]\n";
        return 2;
    }
    double seconds = 20;
    int readerCount = 40;
    pid_t relayPid = 0;
    std::uint16_t port = 0;
    // Options come in name/value pairs after the recording path; a trailing name without a value
    // is ignored, and a non-numeric value makes stod/stoi throw.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--seconds")
            seconds = std::stod(value);
        else if (name == "--readers")
            readerCount = std::stoi(value);
        else if (name == "--relay-pid")
            relayPid = static_cast<pid_t>(std::stol(value));
        else if (name == "--port")
            port = static_cast<std::uint16_t>(std::stoul(value));
        else {
            std::cerr << "relay_fanout_bench: unknown option " << name << "\n";
            return 2;
        }
    }
    // At least two readers are needed because the last one is stopped in the isolation phase and
    // the others must still be measured.
    if (relayPid <= 0 || port == 0 || readerCount < 2 || !processAlive(relayPid)) {
        std::cerr << "relay_fanout_bench: needs --relay-pid of a running relay, its --port and at least 2 readers\n";
        return 2;
    }
    std::vector<Frame> frames;
    // Only frames that parse as tier-tagged are kept, since readers recognise nothing else as a
    // frame.
    for (auto& wire : bench::readRecording(argv[1])) {
        if (!net::Fzt2View::parse(wire)) continue;
        const auto kind = net::StreamPackets::inspectWireFrame(wire);
        frames.push_back({std::move(wire), kind.isKeyframe, kind.isH264});
    }
    if (frames.empty()) {
        std::cerr << "relay_fanout_bench: no tier-tagged video frames in " << argv[1] << "\n";
        return 2;
    }

    const auto& clock = platform::SystemClock::instance();
    protocol::ClassroomAuth auth({}, nullptr, clock);
    const tcp::endpoint relay(asio::ip::make_address("127.0.0.1"), port);

    // The teacher: a real peer link, paced by the main thread. Its listeners' state outlives its runtime.
    std::mutex teacherLock;
    // These flags are guarded by teacherLock: the teacher's runtime thread sets them in the
    // callbacks below, and the main thread waits on them.
    std::condition_variable teacherChanged;
    bool teacherAcknowledged = false, teacherLost = false;
    platform::AsioRuntime teacherRuntime(1);
    auto teacher =
        net::PeerConnection::makeClient({teacherRuntime.context(), teacherRuntime.makeStrand("bench.teacher.commands"),
                                         auth, clock, teacherRuntime.makeStrand("bench.teacher.shared")},
                                        "127.0.0.1", port);
    // Only the helloAck matters here; every other command from the relay is ignored.
    teacher->onCommand.connect([&](const protocol::CommandMessage& message) {
        if (message.type() != protocol::CommandType::helloAck) return;
        std::lock_guard lock(teacherLock);
        teacherAcknowledged = true;
        teacherChanged.notify_all();
    });
    teacher->onConnectionLost.connect([&] {
        std::lock_guard lock(teacherLock);
        teacherLost = true;
        teacherChanged.notify_all();
    });
    std::atomic<int> teacherDrops{0};
    // A drop on the way into the relay would be counted against it: reported, so a run can be judged.
    teacher->onKeyframeNeeded.connect([&] { teacherDrops.fetch_add(1); });
    // The hello goes out after start(), then the main thread waits up to 20 s for either an ack or
    // a lost link.
    teacher->start();
    teacher->send(protocol::CommandMessage::hello(auth, protocol::PeerNodeRole::teacher, "relay-bench-teacher",
                                                  "Relay bench teacher"));
    {
        std::unique_lock lock(teacherLock);
        // The predicate guards against spurious wakeups; on timeout the flag check below decides.
        teacherChanged.wait_for(lock, std::chrono::seconds(20), [&] { return teacherAcknowledged || teacherLost; });
        if (!teacherAcknowledged) {
            std::cerr << "relay_fanout_bench: the relay did not take the teacher link\n";
            return 1;
        }
    }

    // The readers, all on one thread of their own.
    const std::size_t framesPerPhase = static_cast<std::size_t>(seconds * kFps);
    asio::io_context readerIo;
    // Keeps run() from returning while no handler is queued; stopReaders resets it so the thread
    // can end.
    auto readerWork = asio::make_work_guard(readerIo);
    std::atomic<int> acknowledged{0};
    std::vector<std::shared_ptr<Reader>> readers;
    for (int i = 0; i < readerCount; ++i) {
        readers.push_back(std::make_shared<Reader>(readerIo, "relay-bench-reader-" + std::to_string(i), acknowledged,
                                                   2 * framesPerPhase + 64));
        readers.back()->start(relay, auth);
    }
    // Every reader has queued its connect before run() starts, so none is missed.
    std::thread readerThread([&] { readerIo.run(); });
    // Order matters: close every reader, drop the work guard, then join. Only after the join are
    // the readers' samples and flags read.
    const auto stopReaders = [&] {
        for (auto& reader : readers)
            reader->close();
        readerWork.reset(); // run() returns once every closed socket's handlers have run
        readerThread.join();
    };
    const auto registrationDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 20 ms for up to 30 s, until every reader has had its helloAck.
    while (acknowledged.load() < readerCount && std::chrono::steady_clock::now() < registrationDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (acknowledged.load() < readerCount) {
        std::cerr << "relay_fanout_bench: the relay registered " << acknowledged.load() << " of " << readerCount
                  << " readers\n";
        stopReaders();
        return 1;
    }
    // The stream starts only after all readers are registered, so each can receive the fan-out
    // phase from its first frame.
    teacher->send(protocol::CommandMessage(auth, protocol::CommandType::streamStart, "relay-bench-teacher",
                                           "Relay bench teacher"));

    // Each phase sends frames 1/30 s apart from its own start (a schedule carried over the pause
    // between phases would burst); a frame's phase is its sequence number.
    std::uint32_t sequence = 0;
    // One entry per frame per reader: 600 frames × 40 readers gives 24,000 copies for
    // memcpySeconds to replay.
    std::vector<std::size_t> fanOutPieces;
    std::uint64_t fanOutStreamBytes = 0;
    // Frame k is due at k/30 s after the phase start, so frame 45 is due at 1.5 s. Frames loop
    // over the recording by sequence % count. The sequence goes into bytes 5–8 and the send stamp
    // into bytes 9–16 just after the sleep. sequence carries over between phases, so each phase is
    // the range [first, first + framesPerPhase).
    const auto runPhase = [&](bool recordPieces) {
        const std::uint32_t first = sequence;
        const auto started = std::chrono::steady_clock::now();
        for (std::size_t k = 0; k < framesPerPhase; ++k, ++sequence) {
            const auto due = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           std::chrono::duration<double>(static_cast<double>(k) / kFps));
            std::this_thread::sleep_until(due);
            const Frame& frame = frames[sequence % frames.size()];
            // Copied so the recorded frame stays as it was for later loops.
            util::Bytes wire = frame.wire;
            putBigEndian(wire, 5, sequence, 4);
            putBigEndian(wire, 9, nowMicros(), 8);
            if (recordPieces) {
                fanOutStreamBytes += wire.size();
                for (int r = 0; r < readerCount; ++r)
                    fanOutPieces.push_back(wire.size());
            }
            teacher->sendPrepackedFrame(std::move(wire), frame.isKeyframe, frame.isH264);
        }
        return first;
    };
    // What is still in flight when a phase's last frame has gone out.
    const auto drain = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };

    // Taken just before the phase; cpuAfter is taken after the drain.
    const double cpuBefore = processCpuSeconds(relayPid);
    const std::uint32_t fanOutFirst = runPhase(true);
    drain();
    // The CPU of every frame in the phase, start to delivery, per second of the stream they make up.
    const double fanOutSeconds = static_cast<double>(framesPerPhase) / kFps;
    const double cpuAfter = processCpuSeconds(relayPid);

    // Memory is read before the reader stops and again after the isolation phase and its drain; it
    // is printed but is not part of any verdict.
    const double rssBefore = processMemoryMB(relayPid, "VmRSS");
    const double hwmBefore = processMemoryMB(relayPid, "VmHWM");
    // The last reader is the one that stops; main later finds it by pointer comparison.
    const auto stuck = readers.back();
    stuck->pause();
    const std::uint32_t isolationFirst = runPhase(false);
    drain();
    const double rssAfter = processMemoryMB(relayPid, "VmRSS");
    const double hwmAfter = processMemoryMB(relayPid, "VmHWM");
    // cpuAfter ≥ 0 also requires that the relay was still there when the fan-out phase ended.
    const bool relayAlive = processAlive(relayPid) && cpuAfter >= 0;
    // The teacher closes first, then the readers stop, which joins their thread, and finally the
    // teacher runtime stops.
    teacher->close();
    stopReaders();
    teacherRuntime.stop();
    // Its pings fail once the relay has given the link up.
    const bool stuckLinkOpen = !stuck->failed();

    // Figures, per phase by sequence number.
    const std::uint32_t isolationEnd = sequence;
    // Keyframes apart too: at 40 links one is megabytes through the relay at once.
    std::vector<std::int64_t> fanOutLatency, isolationLatency, keyframeLatency, interLatency;
    // The quickest reader's latency per frame: a frame late even there reached the relay late, or the
    // machine stopped the relay as a whole; fan-out order cannot make up for that.
    struct Copies {
        // Starts at INT64_MAX, so the first copy seen always replaces it.
        std::int64_t quickestUs = INT64_MAX;
        std::size_t count = 0;
    };
    // Keyed by sequence number and filled for fan-out frames only.
    std::map<std::uint32_t, Copies> copiesOf;
    // The minimums start at SIZE_MAX. With at least two readers, isolationMin always gets a value
    // from a reader that kept reading.
    std::size_t fanOutMin = SIZE_MAX, isolationMin = SIZE_MAX, isolationMax = 0, stuckIsolation = 0;
    int failedReaders = 0, silentReaders = 0;
    for (std::size_t r = 0; r < readers.size(); ++r) {
        const bool isStuck = readers[r] == stuck;
        std::size_t inFanOut = 0, inIsolation = 0;
        for (const auto& sample : readers[r]->samples()) {
            // Samples are sorted into phases by sequence range; any outside both ranges are
            // ignored.
            if (sample.seq >= fanOutFirst && sample.seq < isolationFirst) {
                ++inFanOut;
                fanOutLatency.push_back(sample.latencyUs);
                auto& copies = copiesOf[sample.seq];
                copies.quickestUs = std::min(copies.quickestUs, sample.latencyUs);
                ++copies.count;
                (frames[sample.seq % frames.size()].isKeyframe ? keyframeLatency : interLatency)
                    .push_back(sample.latencyUs);
            } else if (sample.seq >= isolationFirst && sample.seq < isolationEnd) {
                ++inIsolation;
                if (!isStuck) isolationLatency.push_back(sample.latencyUs);
            }
        }
        // The stuck reader counts here too, since it read normally throughout the fan-out phase.
        fanOutMin = std::min(fanOutMin, inFanOut);
        // A reader with no fan-out frames at all marks the run as broken at exit.
        silentReaders += inFanOut == 0 ? 1 : 0;
        // The stuck reader's failure is left out here; it is reported instead as whether its link
        // stayed open.
        failedReaders += readers[r]->failed() && !isStuck ? 1 : 0;
        if (readers[r]->failed() && !isStuck)
            std::cerr << "relay_fanout_bench: reader " << r << " lost its link: " << readers[r]->error() << "\n";
        if (isStuck) {
            stuckIsolation = inIsolation;
        } else {
            isolationMin = std::min(isolationMin, inIsolation);
            isolationMax = std::max(isolationMax, inIsolation);
        }
    }
    const double relayCpu = cpuAfter - cpuBefore;
    // For example, 2.4 s of relay CPU over a 20 s phase gives 12 % of one core.
    const double corePercent = 100 * relayCpu / fanOutSeconds;
    const double floor = memcpySeconds(fanOutPieces);
    // 5 ms gives 5000 µs.
    const auto lateUs = static_cast<std::int64_t>(kTargetP99Ms * 1000);
    const auto lateSamples = static_cast<std::size_t>(
        std::count_if(fanOutLatency.begin(), fanOutLatency.end(), [&](auto us) { return us > lateUs; }));
    std::size_t lateFrames = 0, lateAtEveryReader = 0;
    // If even the quickest copy of a frame took over 5 ms, every copy of it did, so all of them
    // are added to lateAtEveryReader.
    for (const auto& [seq, copies] : copiesOf) {
        if (copies.quickestUs <= lateUs) continue;
        ++lateFrames;
        lateAtEveryReader += copies.count;
    }
    const auto fanOut = latencyOf(std::move(fanOutLatency));
    const auto isolation = latencyOf(std::move(isolationLatency));
    const auto keyframes = latencyOf(std::move(keyframeLatency));
    const auto inter = latencyOf(std::move(interLatency));
    // The stream's bytes times the reader count: a 7.5 MB stream to 40 readers is 300 MB relayed.
    const double relayedMB = static_cast<double>(fanOutStreamBytes) * readerCount / 1e6;
    // 7.5e6 bytes over 20 s is 3 Mbit/s.
    const double streamMbps = static_cast<double>(fanOutStreamBytes) * 8 / fanOutSeconds / 1e6;
    const bool cpuMet = corePercent < kTargetCorePercent;
    const bool latencyMet = fanOut.p99Ms < kTargetP99Ms;
    // Every reader except the stuck one must get all frames of the phase, and their p99 must meet
    // the target.
    const bool isolationMet = isolationMin == framesPerPhase && isolation.p99Ms < kTargetP99Ms;

    // The load average is read again for the JSON line, so the two printed values can differ.
    std::printf("relay fan-out: %d readers, %.0f s per phase, %.2f Mbit/s stream (%zu recorded frames looped), "
                "load %.2f\n",
                readerCount, seconds, streamMbps, frames.size(), loadAverage());
    std::printf(" fan-out: %zu frames sent, fewest received by a reader %zu; teacher link drops %d\n", framesPerPhase,
                fanOutMin, teacherDrops.load());
    std::printf("  relay CPU %.2f s over %.1f s = %.1f %% of one core (target < %.0f %%: %s)\n", relayCpu,
                fanOutSeconds, corePercent, kTargetCorePercent, verdict(cpuMet));
    std::printf("  memcpy of the %.1f MB the relay sent %.4f s; relay CPU / memcpy = %.0f\n", relayedMB, floor,
                relayCpu / floor);
    std::printf("  latency p50 %.2f ms, p99 %.2f ms, max %.2f ms over %zu frames (target p99 < %.0f ms: %s)\n",
                fanOut.p50Ms, fanOut.p99Ms, fanOut.maxMs, fanOut.count, kTargetP99Ms, verdict(latencyMet));
    std::printf("  keyframes (%zu) p50 %.2f ms, p99 %.2f ms; other frames (%zu) p50 %.2f ms, p99 %.2f ms\n",
                keyframes.count, keyframes.p50Ms, keyframes.p99Ms, inter.count, inter.p50Ms, inter.p99Ms);
    std::printf(
        "  copies over %.0f ms: %zu, of which %zu in %zu frames late at every reader (late before the fan-out)\n",
        kTargetP99Ms, lateSamples, lateAtEveryReader, lateFrames);
    std::printf(" isolation: one reader stops reading; %zu frames sent, the other %d received %zu..%zu, the stopped "
                "one %zu (%s)\n",
                framesPerPhase, readerCount - 1, isolationMin, isolationMax, stuckIsolation,
                verdict(isolationMin == framesPerPhase));
    std::printf("  latency of the others p50 %.2f ms, p99 %.2f ms, max %.2f ms (%s)\n", isolation.p50Ms,
                isolation.p99Ms, isolation.maxMs, verdict(isolation.p99Ms < kTargetP99Ms));
    std::printf("  the stopped reader's link %s\n", stuckLinkOpen ? "stayed open" : "was closed by the relay");
    std::printf("  relay memory VmRSS %.1f -> %.1f MB, VmHWM %.1f -> %.1f MB\n", rssBefore, rssAfter, hwmBefore,
                hwmAfter);
    // One machine-readable line that repeats the figures above; relayedBytes is rebuilt from the
    // MB figure.
    std::printf(
        "{\"readers\":%d,\"phaseSeconds\":%.1f,\"streamMbps\":%.3f,\"load\":%.2f,"
        "\"fanOut\":{\"framesSent\":%zu,\"minReceived\":%zu,\"relayCpuSeconds\":%.3f,\"corePercent\":%.2f,"
        "\"relayedBytes\":%.0f,\"memcpySeconds\":%.5f,\"cpuOverMemcpy\":%.1f,\"latencyP50Ms\":%.3f,"
        "\"latencyP99Ms\":%.3f,\"latencyMaxMs\":%.3f,\"keyframeP99Ms\":%.3f,\"interP99Ms\":%.3f,"
        "\"lateCopies\":%zu,\"lateAtEveryReader\":%zu},"
        "\"isolation\":{\"framesSent\":%zu,\"minReceived\":%zu,\"maxReceived\":%zu,\"stoppedReceived\":%zu,"
        "\"stoppedLinkOpen\":%s,\"latencyP50Ms\":%.3f,\"latencyP99Ms\":%.3f,\"rssBeforeMB\":%.1f,\"rssAfterMB\":%.1f,"
        "\"hwmBeforeMB\":%.1f,\"hwmAfterMB\":%.1f},"
        "\"teacherLinkDrops\":%d,\"cpuMet\":%s,\"latencyMet\":%s,\"isolationMet\":%s,\"relayAlive\":%s}\n",
        readerCount, seconds, streamMbps, loadAverage(), framesPerPhase, fanOutMin, relayCpu, corePercent,
        relayedMB * 1e6, floor, relayCpu / floor, fanOut.p50Ms, fanOut.p99Ms, fanOut.maxMs, keyframes.p99Ms,
        inter.p99Ms, lateSamples, lateAtEveryReader, framesPerPhase, isolationMin, isolationMax, stuckIsolation,
        stuckLinkOpen ? "true" : "false", isolation.p50Ms, isolation.p99Ms, rssBefore, rssAfter, hwmBefore, hwmAfter,
        teacherDrops.load(), cpuMet ? "true" : "false", latencyMet ? "true" : "false", isolationMet ? "true" : "false",
        relayAlive ? "true" : "false");
    // Only a broken run exits with 1; missed targets are reported in the output, and the exit
    // status stays 0.
    if (!relayAlive || silentReaders > 0 || failedReaders > 0) {
        std::cerr << "relay_fanout_bench: broken run (" << (relayAlive ? "" : "the relay died; ") << silentReaders
                  << " readers got no frames, " << failedReaders << " lost their links)\n";
        return 1;
    }
    return 0;
}
