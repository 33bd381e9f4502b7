#pragma once
// A relay engine over in-memory links: every link the engine accepts or dials ends in a bare
// WebSocket the test drives, so what the engine sends is read back in wire order.
#include "net/RelayFramePacket.hpp"
#include "relay/RelayEngine.hpp"
#include "relay/RelayMessages.hpp"
#include "unit/net/MemoryPeer.hpp"
#include "unit/protocol/AuthHarness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tevorin::relay::testing {

using net::testing::FarEnd;
using protocol::CommandMessage;
using protocol::CommandType;
using protocol::PeerNodeRole;
using protocol::StreamTier;

inline constexpr const char* kNodeID = "relay-1";
inline constexpr const char* kNodeName = "Relay One";
inline constexpr const char* kTeacherID = "teacher-1";

// One message the far end received: a command, or a binary media message.
struct Received {
    std::optional<CommandMessage> command;
    util::Bytes media;
};

inline util::Bytes bytesOf(std::string_view text) {
    return util::Bytes(text.begin(), text.end());
}

// An "FZHV" frame; a keyframe carries the parameter sets in its header unless told otherwise.
inline util::Bytes fzhv(bool key, std::uint8_t marker, bool withSets = true) {
    const util::Bytes payload{0, 0, 0, 2, 0x65, marker};
    const util::Bytes sps{0x67, 1}, pps{0x68, 2};
    if (key && withSets) return *net::StreamPackets::packH264Frame(payload, true, sps, pps);
    return *net::StreamPackets::packH264Frame(payload, key);
}

inline util::Bytes fzfr(const util::Bytes& inner) {
    return net::StreamPackets::packWireFrame(inner).wire;
}

inline util::Bytes fzt2(StreamTier tier, const util::Bytes& inner) {
    return net::RelayFramePacket{protocol::rawValue(tier), 1, 1000, inner}.pack();
}

// Outlives the links, which keep a reference to it until the last handler has run.
struct AuthHolder {
    protocol::testing::AuthHarness auth;
};

class RelayEngineTest : protected AuthHolder, public net::testing::MemoryPeerTest {
protected:
    struct Far {
        FarEnd* end = nullptr;
        std::shared_ptr<net::PeerConnection> link; // the engine's side
        std::string host;
        std::uint16_t port = 0;
    };

    explicit RelayEngineTest(double telemetryInterval = 2.0) {
        engine = RelayEngine::create({kNodeID, kNodeName, telemetryInterval, mainQueue, deps(auth.auth), timers, clock,
                                      [this](const std::string& host, std::uint16_t port) {
                                          auto& end = farEnd();
                                          auto link = makeConnection(net::PeerConnection::Mode::client, end, auth.auth,
                                                                     recorder);
                                          dialled.push_back({&end, link, host, port});
                                          return link;
                                      }});
        engine->onLog.connect([this](const std::string& line) { logs.push_back(line); });
        engine->onTopologyChanged.connect([this](bool up, int count) { topology.emplace_back(up, count); });
    }

    ~RelayEngineTest() override {
        engine->stop();
        pump();
    }

    CommandMessage message(CommandType type, std::string id, std::string name,
                           std::optional<std::string> payload = std::nullopt) {
        return CommandMessage(auth.auth, type, std::move(id), std::move(name), std::move(payload));
    }
    CommandMessage hello(std::optional<PeerNodeRole> role, std::string id, std::string name) {
        return message(CommandType::hello, std::move(id), std::move(name),
                       role ? std::optional<std::string>(protocol::rawValue(*role)) : std::nullopt);
    }

    // A link accepted by the engine, greeted and read past the engine's own greeting; `from` is
    // its far end's address.
    Far accept(std::string from = {}) {
        auto& end = farEnd();
        nextPeerAddress = std::move(from);
        auto link = makeConnection(net::PeerConnection::Mode::server, end, auth.auth, recorder);
        engine->acceptPeer(link);
        EXPECT_EQ(end.handshake(), FarEnd::Error{});
        auto greeting = readAll(end);
        EXPECT_EQ(greeting.size(), 1u);
        return {&end, link, {}, 0};
    }
    // The last link the engine dialled, once the far end accepted it and read its greeting.
    Far answerDial() {
        auto far = dialled.back();
        EXPECT_EQ(far.end->accept(), FarEnd::Error{});
        readAll(*far.end);
        return far;
    }

    void send(const Far& far, const CommandMessage& command) {
        EXPECT_EQ(far.end->write(command.encoded().value(), false), FarEnd::Error{});
        pump();
    }
    void sendMedia(const Far& far, const util::Bytes& bytes) {
        EXPECT_EQ(far.end->write(bytes), FarEnd::Error{});
        pump();
    }

    Far teacher(std::string name = "Mr T", std::string from = {}) {
        auto far = accept(std::move(from));
        send(far, hello(PeerNodeRole::teacher, kTeacherID, std::move(name)));
        readAll(*far.end);
        return far;
    }
    Far student(std::string id, std::string name) {
        auto far = accept();
        send(far, hello(PeerNodeRole::student, std::move(id), std::move(name)));
        return far;
    }

    // Everything the far end has received so far; `closed` tells whether the link then ended.
    std::vector<Received> readAll(FarEnd& end, bool* closed = nullptr) {
        std::vector<Received> out;
        if (closed) *closed = false;
        while (auto next = end.read()) {
            if (next->error) {
                if (closed) *closed = true;
                break;
            }
            const std::string text(next->bytes.begin(), next->bytes.end());
            if (auto command = CommandMessage::parse(text))
                out.push_back({*command, {}});
            else
                out.push_back({std::nullopt, next->bytes});
        }
        return out;
    }
    std::vector<util::Bytes> mediaOf(const std::vector<Received>& received) {
        std::vector<util::Bytes> out;
        for (const auto& r : received)
            if (!r.command) out.push_back(r.media);
        return out;
    }
    std::vector<CommandMessage> commandsOf(const std::vector<Received>& received) {
        std::vector<CommandMessage> out;
        for (const auto& r : received)
            if (r.command) out.push_back(*r.command);
        return out;
    }
    bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }

    std::shared_ptr<net::testing::Recorder> recorder = std::make_shared<net::testing::Recorder>();
    std::vector<Far> dialled;
    std::vector<std::string> logs;
    std::vector<std::pair<bool, int>> topology;
    std::shared_ptr<RelayEngine> engine;
};

} // namespace tevorin::relay::testing
