// How many frames of a multicast stream a student can show. Run in a student's network namespace
// while `tevorin-teacher stream --multicast --tier primary` sends: it joins the group as a student
// does and notes the sequence number and keyframe flag of every tier-tagged frame that reassembles.
//   multicast_delivery_bench receive --idle SECONDS --out FILE   until no frame came for SECONDS
//   multicast_delivery_bench analyse FILE --sent N --keyframes K the figures, as text and JSON
// "delivered" counts frames that arrived; "intact" counts those whose whole reference chain since
// the last keyframe arrived too: a lost frame spoils every later one until the next keyframe.
#include "multicast/MulticastTransport.hpp"
#include "net/RelayFramePacket.hpp"
#include "net/StreamPackets.hpp"
#include "platform_linux/LinuxNetworkInfo.hpp"
#include "platform_linux/LinuxProcessRunner.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

using namespace tevorin;

namespace {

int receive(double idleSeconds, const std::string& path) {
    std::mutex mutex;
    std::map<std::uint32_t, bool> frames; // seq -> keyframe
    std::atomic<std::int64_t> lastArrival{0};
    const auto now = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
    auto network = std::make_shared<platform::linux_impl::LinuxNetworkInfo>(
        std::make_shared<platform::linux_impl::LinuxProcessRunner>());
    auto receiver = multicast::MulticastTransport::create({nullptr, network, nullptr, {}, {}});
    receiver->startReceiver(multicast::kVideoPort, std::nullopt, [&](util::Bytes message) {
        const auto packet = net::RelayFramePacket::unpack(message);
        if (!packet) return;
        const auto video = net::StreamPackets::unpackH264Frame(packet->innerFZHV);
        std::lock_guard lock(mutex);
        frames[packet->seq] = video && video->key;
        lastArrival = now();
    });
    if (!receiver->isRunning()) {
        std::cerr << "multicast_delivery_bench: cannot join the group\n";
        return 1;
    }
    const auto idle =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(idleSeconds))
            .count();
    const auto started = now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto last = lastArrival.load();
        if (now() - (last == 0 ? started : last) > (last == 0 ? 10 * idle : idle)) break;
    }
    receiver->stop();
    std::ofstream out(path);
    std::lock_guard lock(mutex);
    for (const auto& [seq, key] : frames)
        out << seq << ' ' << (key ? 1 : 0) << '\n';
    return out ? 0 : 1;
}

int analyse(const std::string& path, std::uint64_t sent, std::uint64_t sentKeyframes) {
    std::ifstream in(path);
    std::map<std::uint64_t, bool> frames;
    std::uint64_t seq = 0;
    int key = 0;
    while (in >> seq >> key)
        frames[seq] = key != 0;
    std::uint64_t delivered = 0, intact = 0, keyframes = 0;
    bool chain = false;
    for (std::uint64_t i = 0; i < sent; ++i) {
        const auto it = frames.find(i);
        if (it == frames.end()) {
            chain = false;
            continue;
        }
        ++delivered;
        if (it->second) {
            ++keyframes;
            chain = true;
        }
        if (chain) ++intact;
    }
    const auto percent = [&](std::uint64_t n) {
        return sent == 0 ? 0.0 : 100.0 * static_cast<double>(n) / static_cast<double>(sent);
    };
    const auto u = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
    std::printf(
        "  frames sent %llu: delivered %llu (%.2f %%), intact %llu (%.2f %%); keyframes received %llu of %llu\n",
        u(sent), u(delivered), percent(delivered), u(intact), percent(intact), u(keyframes), u(sentKeyframes));
    std::printf(
        "{\"framesSent\":%llu,\"delivered\":%llu,\"deliveredPercent\":%.2f,\"intact\":%llu,\"intactPercent\":%.2f,"
        "\"keyframesSent\":%llu,\"keyframesReceived\":%llu}\n",
        u(sent), u(delivered), percent(delivered), u(intact), percent(intact), u(sentKeyframes), u(keyframes));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "receive" && argc == 6) return receive(std::stod(argv[3]), argv[5]);
    if (mode == "analyse" && argc == 7) return analyse(argv[2], std::stoull(argv[4]), std::stoull(argv[6]));
    std::cerr << "usage: multicast_delivery_bench receive --idle SECONDS --out FILE\n"
                 "       multicast_delivery_bench analyse FILE --sent N --keyframes K\n";
    return 2;
}
