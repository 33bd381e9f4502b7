// The multicast receive path's cost: a recorded screen stream is sent by multicast over loopback at a
// fixed bit rate (with random loss, so parity recovery runs too), and the receive thread's CPU time
// (poll, recv, reassembly, recovery) is set against the time memcpy needs to move the same bytes.
// Usage: multicast_receive_bench RECORDING [--seconds S] [--mbps M] [--loss PERCENT]
#include "Recording.hpp"

#include "fakes/MemoryPreferenceStore.hpp"
#include "multicast/MulticastTransport.hpp"
#include "net/StreamPackets.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

using namespace tevorin;

namespace {

// Each posted task runs immediately inside post(), on the caller's thread, so the sender's work
// happens inside send() on the main thread.
class InlineExecutor final : public platform::Executor {
public:
    void post(platform::Task task) override { task(); }
};

// This is the CPU time of the calling thread. Called from the receive callback, it measures the
// thread that runs that callback.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The physical floor: every received byte copied once, in datagram-sized pieces.
double memcpySeconds(std::size_t bytes) {
    constexpr std::size_t piece = 1360;
    // A 64 MiB buffer is reused cyclically. The offset wraps to 0 whenever the next piece would
    // not fit.
    std::vector<std::uint8_t> from(64 * 1024 * 1024, 1);
    std::vector<std::uint8_t> to(from.size());
    // The fastest of five rounds is kept.
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t offset = 0;
        // The copy rounds up to whole pieces: 3000 bytes copy three pieces, 4080 bytes in all.
        for (std::size_t done = 0; done < bytes; done += piece) {
            if (offset + piece > from.size()) offset = 0;
            std::memcpy(to.data() + offset, from.data() + offset, piece);
            offset += piece;
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, took);
        // Reading a copied byte, where every byte is 1, keeps the copies from being treated as
        // unused.
        if (to[static_cast<std::size_t>(round) % to.size()] != 1) std::abort(); // keeps the copies
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: multicast_receive_bench RECORDING [--seconds S] [--mbps M] [--loss PERCENT]\n";
        return 2;
    }
    double seconds = 20;
    double mbps = 20;
    double loss = 1;
    // Arguments are read as name/value pairs. Any name other than --seconds or --mbps sets the
    // loss, and an unpaired trailing argument is ignored.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const double value = std::stod(argv[i + 1]);
        (name == "--seconds" ? seconds : name == "--mbps" ? mbps : loss) = value;
    }
    std::vector<util::Bytes> frames;
    for (auto& wire : bench::readRecording(argv[1])) {
        // A leading 4-byte frame magic is stripped. Only payloads that then start with the FZHV
        // magic are kept.
        if (util::hasMagic(wire, net::StreamPackets::frameMagic)) wire.erase(wire.begin(), wire.begin() + 4);
        if (util::hasMagic(wire, net::FzhvView::magic)) frames.push_back(std::move(wire));
    }
    if (frames.empty()) {
        std::cerr << "multicast_receive_bench: no video frames in " << argv[1] << "\n";
        return 2;
    }

    auto preferences = std::make_shared<platform::fake::MemoryPreferenceStore>();
    // The group's last octet (1 to 250) and the port (40000 to 59999) come from the process id, so
    // parallel runs tend not to collide.
    preferences->setString(multicast::kMulticastGroupPreferenceKey, "239.254.77." + std::to_string(getpid() % 250 + 1));
    const std::uint16_t port = static_cast<std::uint16_t>(40000 + getpid() % 20000);
    std::atomic<std::uint64_t> messages{0}, bytes{0};
    // Each message updates cpuAtLast. Its difference from the CPU time at the first message is the
    // receive cost.
    std::atomic<double> cpuAtLast{0};
    double cpuAtStart = -1;
    std::mutex startLock;
    auto receiver = multicast::MulticastTransport::create({preferences, nullptr, nullptr, {}, {}});
    receiver->startReceiver(port, std::string("127.0.0.1"), [&](util::Bytes message) {
        {
            std::lock_guard lock(startLock);
            if (cpuAtStart < 0) cpuAtStart = threadCpuSeconds();
        }
        messages.fetch_add(1);
        bytes.fetch_add(message.size());
        cpuAtLast = threadCpuSeconds();
    });
    if (!receiver->isRunning()) {
        std::cerr << "multicast_receive_bench: cannot receive on 127.0.0.1\n";
        return 1;
    }
    std::mt19937 random(1);
    // The filter returns true with probability keep: with loss 1, about 99 % of datagrams. The
    // fixed seed repeats the same pattern every run.
    auto sender = multicast::MulticastTransport::create(
        {preferences, nullptr, std::make_shared<InlineExecutor>(), {}, [&, keep = 1 - loss / 100](util::ByteView) {
             return std::uniform_real_distribution<double>(0, 1)(random) < keep;
         }});
    sender->startSender(port, std::nullopt, std::string("127.0.0.1"));

    // Paced by bytes, so the stream runs at the asked rate whatever the recording's own rate.
    const double bytesPerSecond = mbps * 1e6 / 8;
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t sentBytes = 0;
    std::uint64_t sentFrames = 0;
    for (std::size_t k = 0;; ++k) {
        // Each frame is due when the bytes sent so far would take that long at the rate. At 20
        // Mbit/s (2.5e6 bytes/s), after 5e6 bytes the next frame is due at 2 s. The loop ends at
        // the first frame due at or after the requested seconds.
        const auto due = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(static_cast<double>(sentBytes) / bytesPerSecond));
        if (std::chrono::duration<double>(due - started).count() >= seconds) break;
        std::this_thread::sleep_until(due);
        const auto& frame = frames[k % frames.size()];
        sender->send(frame);
        sentBytes += frame.size();
        ++sentFrames;
    }
    const double streamSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the last datagrams in flight
    receiver->stop();
    sender->stop();

    // If no message arrived, both the start and the last CPU time stay at 0, so the cost reads 0.
    const double receiveCpu = cpuAtLast.load() - std::max(0.0, cpuAtStart);
    const double floor = memcpySeconds(bytes.load());
    // The CPU time is divided by the wall time of the sending loop, not of the whole run.
    const double corePercent = 100 * receiveCpu / streamSeconds;
    // Reassembled messages are counted against frames sent, one message per frame.
    const double delivered = 100.0 * static_cast<double>(messages.load()) / static_cast<double>(sentFrames);
    std::printf("multicast receive: %.0f s of %.1f Mbit/s screen video (%zu recorded frames looped), %.1f %% loss\n",
                streamSeconds, mbps, frames.size(), loss);
    std::printf("  frames sent %llu, delivered %llu (%.2f %%)\n", static_cast<unsigned long long>(sentFrames),
                static_cast<unsigned long long>(messages.load()), delivered);
    std::printf("  receive thread CPU %.3f s = %.2f %% of one core (target < 5 %%: %s)\n", receiveCpu, corePercent,
                corePercent < 5 ? "met" : "missed");
    std::printf("  memcpy of the same %llu bytes %.4f s; receive / memcpy = %.1f\n",
                static_cast<unsigned long long>(bytes.load()), floor, receiveCpu / floor);
    std::printf("{\"seconds\":%.1f,\"mbps\":%.1f,\"lossPercent\":%.1f,\"framesSent\":%llu,\"framesDelivered\":%llu,"
                "\"receiveCpuSeconds\":%.4f,\"corePercent\":%.3f,\"memcpySeconds\":%.5f,\"ratio\":%.2f}\n",
                streamSeconds, mbps, loss, static_cast<unsigned long long>(sentFrames),
                static_cast<unsigned long long>(messages.load()), receiveCpu, corePercent, floor, receiveCpu / floor);
    return 0;
}
