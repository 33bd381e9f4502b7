// Receive path of a control message with a classroom PIN: JSON decode plus tag verification.
#include "fakes/ManualClock.hpp"
#include "fakes/MemoryPreferenceStore.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "protocol/CommandMessage.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using tevorin::protocol::ClassroomAuth;
using tevorin::protocol::CommandMessage;
using tevorin::protocol::CommandType;

// Members are built in declaration order, so the store and clock exist before auth takes the
// store's address and the clock.
struct Receiver {
    // Setting the PIN here gives the signer and the verifier in each benchmark the same PIN, so
    // the tag checks out.
    Receiver() : auth({}, &store, clock) { auth.setClassroomPIN("123456"); }
    tevorin::platform::fake::MemoryPreferenceStore store;
    tevorin::platform::fake::ManualClock clock{
        std::chrono::system_clock::time_point(std::chrono::seconds(787000000 + 978307200))};
    ClassroomAuth auth;
};

// Builds and encodes one message; the encoded result is dereferenced without a check, so encoding
// must succeed.
std::string signedWire(const Receiver& receiver, CommandType type, std::optional<std::string> payload) {
    CommandMessage message(receiver.auth, type, "3F2504E0-4F89-11D3-9A0C-0305E82C3301", "王老師的 MacBook Pro",
                           std::move(payload));
    return *message.encoded();
}

void decodeAndVerify(benchmark::State& state, CommandType type, std::optional<std::string> payload) {
    Receiver receiver;
    // Signed once, outside the timed loop, so only decoding and verification are measured.
    const std::string wire = signedWire(receiver, type, std::move(payload));
    for (auto _ : state) {
        auto message = CommandMessage::decode(wire, receiver.auth);
        // A decode that returns nothing means the message was refused, and the timings would then
        // not measure a successful receive.
        if (!message) state.SkipWithError("signed message was refused");
        benchmark::DoNotOptimize(message);
    }
    // Bytes per second counts the wire length once per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

void BM_DecodeLock(benchmark::State& state) {
    decodeAndVerify(state, CommandType::lock, std::nullopt);
}
void BM_DecodePing40(benchmark::State& state) {
    decodeAndVerify(state, CommandType::ping, std::string(40, 'p'));
}

// Times the sending side: building a message and encoding it, from scratch in each iteration.
void BM_EncodeSignedLock(benchmark::State& state) {
    Receiver sender;
    for (auto _ : state) {
        CommandMessage message(sender.auth, CommandType::lock, "3F2504E0-4F89-11D3-9A0C-0305E82C3301", "Teacher");
        benchmark::DoNotOptimize(message.encoded());
    }
}

BENCHMARK(BM_DecodeLock);
BENCHMARK(BM_DecodePing40);
BENCHMARK(BM_EncodeSignedLock);

} // namespace
