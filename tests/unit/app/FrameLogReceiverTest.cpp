/*
 * Checks that FrameLogReceiver sits between a multicast receiver and its consumer: settings pass
 * straight to the wrapped receiver, every message is handed on unchanged, and each relay frame
 * packet also yields a log line. A capturing fake stands in for the wrapped receiver, a manual
 * clock supplies receive times, and a manual executor holds disk writes until the test drains it.
 */
#include "app/FrameLogReceiver.hpp"

#include "fakes/ManualClock.hpp"
#include "fakes/ManualExecutor.hpp"
#include "net/RelayFramePacket.hpp"
#include "net/StreamPackets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tevorin::app {
namespace {

// Keeps whatever the wrapper passes down, so the test can check forwarding and call deliver itself
// as the receive thread would; it counts as running once a data callback is installed.
class CapturingReceiver final : public multicast::MulticastReceiver {
public:
    void startReceiver(std::uint16_t, std::function<void(std::vector<std::uint8_t>)> onData) override {
        deliver = std::move(onData);
    }
    void setAllowedSource(std::optional<std::string> address) override { source = std::move(address); }
    void setRepairHandler(OnRepair onRepair) override { repair = std::move(onRepair); }
    void setMessageKey(std::optional<MessageKey> k) override { key = k; }
    void stop() override {}
    bool isRunning() const override { return static_cast<bool>(deliver); }
    std::function<void(std::vector<std::uint8_t>)> deliver;
    std::optional<std::string> source;
    OnRepair repair;
    std::optional<MessageKey> key;
};

// Wraps a tiny H.264 access unit (a start code and one header byte chosen by `key`) in a relay
// packet, giving the log a sequence, key flag and sender timestamp to copy.
util::Bytes tieredFrame(std::uint32_t seq, bool key, std::uint64_t timestampUs) {
    const util::Bytes accessUnit{0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41), 0x88};
    net::RelayFramePacket packet;
    packet.seq = seq;
    packet.timestampUs = timestampUs;
    packet.innerFZHV = *net::StreamPackets::packH264Frame(accessUnit, key, std::nullopt, std::nullopt);
    return packet.pack();
}

// Every tier-tagged frame is noted and handed on unchanged; anything else only handed on; the
// disk is written on the writer's queue, not the receive thread.
TEST(FrameLogReceiverTest, EachTierTaggedFrameIsNotedWithItsTimesOnTheWritersQueue) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("tevorin-frame-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    auto inner = std::make_shared<CapturingReceiver>();
    platform::fake::ManualClock clock({}, 5'000'000);
    auto writer = std::make_shared<platform::fake::ManualExecutor>();
    FrameLogReceiver log(inner, path.string(), clock, writer);
    log.setAllowedSource("198.18.0.1:4477");
    log.setRepairHandler([](auto, auto) {});
    EXPECT_EQ(inner->source, "198.18.0.1:4477");
    EXPECT_TRUE(inner->repair);

    std::vector<util::Bytes> handedOn;
    log.startReceiver(7100, [&](std::vector<std::uint8_t> message) { handedOn.push_back(std::move(message)); });
    const auto key = tieredFrame(7, true, 4'990'000);
    const auto predicted = tieredFrame(8, false, 5'023'000);
    const util::Bytes other{'F', 'Z', 'A', 'U', 1};
    inner->deliver(key);
    // Moving 0.04 s makes the second frame's receive time 5000000 + 40000 = 5040000 µs, as the
    // expected log shows.
    clock.advance(0.04);
    inner->deliver(predicted);
    // Not a relay frame, so it is handed on but never logged.
    inner->deliver(other);
    EXPECT_EQ(handedOn, (std::vector<util::Bytes>{key, predicted, other}));
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing touches the disk on the receive thread";

    writer->runUntilIdle();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Each line is sequence, key flag as 1 or 0, sender timestamp and receive time, both in
    // microseconds.
    EXPECT_EQ(text.str(), "7 1 4990000 5000000\n8 0 5023000 5040000\n");
    std::filesystem::remove(path);
}

} // namespace
} // namespace tevorin::app
