/*
 * Streams a generated test picture, and optionally audio, to one student over a link or to the
 * whole room over multicast, for a set duration. Setup builds the primary encoder, an optional
 * half-size secondary encoder, an optional record file and an optional audio source. It then opens
 * the links, and on multicast creates the video and audio senders, with an optional message key
 * and chunk repair. After streamStart, a frame loop paced from one start time draws and encodes
 * each picture. It wraps the picture as a bare packet, a tiered relay packet or a wire frame,
 * records it and sends it. The link callbacks feed keyframe and repair requests in through
 * StreamState via a weak pointer. At the end, audio stops, the links close and a JSON report is
 * printed; the result is 3 if any link was lost.
 */
#include "AudioSender.hpp"
#include "CaptureStamp.hpp"
#include "StudentLinks.hpp"
#include "TeacherContext.hpp"
#include "TestPatternEncoder.hpp"

#include "net/RelayFramePacket.hpp"
#include "net/StreamPackets.hpp"
#include "protocol/MulticastRepairPayload.hpp"
#include "util/HostPort.hpp"
#include "util/Text.hpp"

#include <boost/json/serialize.hpp>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <ostream>
#include <random>
#include <thread>

namespace tevorin::teacher {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Keyframe and repair requests from any student; shared with link callbacks that may outlive the
// command.
struct StreamState {
    // Set by any number of requests and cleared by the frame loop when it forces a keyframe, so
    // requests that arrive before the next picture collapse into one.
    std::atomic<bool> keyframeRequested{false};
    // Counts every request received, for the report, including those that did not force a keyframe
    // of their own.
    std::atomic<int> keyframeRequests{0};
    std::atomic<int> repairRequests{0};
    std::mutex repairLock;
    // Stays null for unicast streams, where repair requests are counted but not acted on.
    std::shared_ptr<multicast::MulticastTransport> repairFrom; // guarded by repairLock

    void repair(const protocol::CommandMessage& message) {
        const auto request = protocol::MulticastRepairPayload::decode(message.payload().value_or(""));
        if (!request) return;
        // Only requests that decode are counted.
        repairRequests.fetch_add(1);
        std::lock_guard lock(repairLock);
        if (repairFrom) repairFrom->repair(*request);
    }
};

// 32 random bytes as hexadecimal text, or none when the system has no randomness to give.
std::optional<std::string> freshNonce() {
    std::array<unsigned char, 32> bytes{};
    // RAND_bytes returns 1 on success; any other result means no nonce, and the stream then goes
    // out without a key.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
    // 32 bytes become 64 hexadecimal characters.
    return tevorin::text::hexEncode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

// However many students ask, and however often, the room gets at most one forced keyframe in this
// long: each costs several times a predicted frame's bytes.
constexpr auto kKeyframeRequestInterval = std::chrono::milliseconds(300);

// Precondition: hex holds six hex digits, read as three pairs in order; for example, "ff8000"
// gives {255, 128, 0}.
std::array<std::uint8_t, 3> parseColor(const std::string& hex) {
    std::array<std::uint8_t, 3> rgb{};
    for (std::size_t i = 0; i < 3; ++i)
        rgb[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    return rgb;
}

// Appends one wire message as [4-byte big-endian length][message] for benchmarks to replay.
void record(std::ofstream* file, const std::vector<std::uint8_t>& wire) {
    if (file == nullptr) return;
    const std::uint32_t n = static_cast<std::uint32_t>(wire.size());
    // The length is written big-endian by hand; for example, a 300-byte message gets the header 00
    // 00 01 2C.
    const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)};
    file->write(header, 4);
    file->write(reinterpret_cast<const char*>(wire.data()), static_cast<std::streamsize>(wire.size()));
}

AudioSender::Format audioFormat(const TeacherOptions& options) {
    // A legacy format takes precedence: "apau" selects apau, and any other legacy value selects
    // fzau.
    if (options.audioLegacy)
        return *options.audioLegacy == "apau" ? AudioSender::Format::apau : AudioSender::Format::fzau;
    // Without a legacy format, "pcm" selects PCM and any other codec name falls back to AAC-LC.
    return options.audioCodec == "pcm" ? AudioSender::Format::pcm : AudioSender::Format::aacLC;
}

std::uint16_t randomStreamID() {
    std::random_device random;
    // The range 1 to 0xFFFF excludes 0, so a stream ID is never zero.
    return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1, 0xFFFF)(random));
}

} // namespace

int runStream(TeacherContext& context, std::ostream& out, std::ostream& err) {
    const auto& options = context.options;
    std::vector<util::HostPort> targets;
    // Unicast streams to exactly one target, which is why video and audio later go to link 0
    // alone.
    if (options.multicast) {
        auto all = allTargets(options, "stream", err);
        if (!all) return 2;
        targets = std::move(*all);
    } else {
        auto endpoint = singleTarget(options, "stream", err);
        if (!endpoint) return 2;
        targets.push_back(std::move(*endpoint));
    }
    TestPatternEncoder::Options encoding{options.width,   options.height, options.fps,
                                         options.bitrate, options.gop,    std::nullopt};
    if (options.color) encoding.color = parseColor(*options.color);
    if (options.pattern == "detailed") encoding.pattern = TestPatternEncoder::Pattern::detailed;
    // The stamp needs room in the picture; when placement finds none, the command stops before any
    // encoder is made.
    if (options.stampTime && !CaptureStamp::placement(options.width, options.height)) {
        err << "tevorin-teacher: --stamp-time needs a larger picture\n";
        return 2;
    }
    std::string error;
    auto encoder = TestPatternEncoder::create(encoding, error);
    if (!encoder) {
        err << "tevorin-teacher: " << error << "\n";
        return 2;
    }
    // A relay serves congested students the secondary tier: a second, smaller encoding of each picture.
    std::unique_ptr<TestPatternEncoder> secondaryEncoder;
    if (options.tier == "both") {
        auto small = encoding;
        // Each side is halved and rounded down to even, with a floor of 16: 1280x720 becomes
        // 640x360, 1366 becomes 682, and 20 becomes 16.
        small.width = std::max(16, options.width / 2 / 2 * 2);
        small.height = std::max(16, options.height / 2 / 2 * 2);
        // A quarter of the primary bitrate, but never below 100 000; for example, 2 000 000 gives
        // 500 000, and 300 000 gives 100 000.
        small.bitrate = std::max(100'000, options.bitrate / 4);
        secondaryEncoder = TestPatternEncoder::create(small, error);
        if (!secondaryEncoder) {
            err << "tevorin-teacher: " << error << "\n";
            return 2;
        }
    }
    std::unique_ptr<std::ofstream> recordFile;
    std::mutex recordMutex; // the audio thread records too
    if (options.recordPath) {
        // An existing file is truncated, so each run records only its own messages.
        recordFile = std::make_unique<std::ofstream>(*options.recordPath, std::ios::binary | std::ios::trunc);
        if (!*recordFile) {
            err << "tevorin-teacher: cannot write " << *options.recordPath << "\n";
            return 2;
        }
    }

    std::unique_ptr<AudioSource> audioSource;
    if (options.audio) {
        audioSource = AudioSource::create(*options.audio, error);
        if (!audioSource) {
            err << "tevorin-teacher: " << error << "\n";
            return 2;
        }
    }
    // Only tier-tagged frames carry the timestamp a student syncs audio against.
    const std::optional<std::string> tier = options.tier  ? options.tier
                                            : audioSource ? std::optional<std::string>("primary")
                                                          : std::nullopt;

    auto state = std::make_shared<StreamState>();
    auto printer = std::make_shared<SharedOutput>(out);
    std::weak_ptr<StreamState> weak = state;
    auto links =
        StudentLinks::open(context, targets, [weak, printer](std::size_t, const protocol::CommandMessage& message) {
            if (auto line = relayReportLine(message)) printer->print(*line);
            auto st = weak.lock();
            if (st && message.type() == protocol::CommandType::multicastRepair) st->repair(message);
            if (!st || message.type() != protocol::CommandType::requestKeyframe) return;
            // Answered with the very next picture.
            st->keyframeRequested = true;
            st->keyframeRequests.fetch_add(1);
        });
    std::string unreachable;
    // If any target fails to become ready, the links are closed and the command exits with 3
    // before anything is sent.
    if (!links->waitReady(options.timeoutSeconds, unreachable)) {
        err << "tevorin-teacher: could not reach " << unreachable << "\n";
        links->close();
        return 3;
    }
    // The students learn the mode first, then the stream starts, as a teacher station does it.
    std::shared_ptr<multicast::MulticastTransport> videoMulticast;
    std::shared_ptr<multicast::MulticastTransport> audioMulticast;
    if (options.multicast) {
        videoMulticast = makeMulticastSender(context, multicast::kVideoPort, 0);
        audioMulticast = makeMulticastSender(context, multicast::kAudioPort, 1);
        // With a PIN the stream gets a key of its own, and every message its tag: a classmate who
        // forges this host's address still cannot put a picture or a sound in the stream.
        if (const auto nonce = freshNonce(); context.auth.classroomPIN() && nonce) {
            if (const auto key = context.auth.streamKey(*nonce)) {
                links->sendAll(protocol::CommandMessage(context.auth, protocol::CommandType::streamKey,
                                                        context.senderID, options.senderName, *nonce));
                videoMulticast->setMessageKey(*key);
                audioMulticast->setMessageKey(*key);
            }
        }
        // Students ask for the picture's lost chunks; they go out once more for the whole room.
        videoMulticast->keepForRepair(true);
        // repairFrom is set under its lock because link callbacks may already be calling repair on
        // another thread.
        std::lock_guard lock(state->repairLock);
        state->repairFrom = videoMulticast;
    }
    links->sendAll(
        protocol::CommandMessage(context.auth, protocol::CommandType::streamStart, context.senderID, options.senderName,
                                 options.multicast ? std::optional<std::string>("multicast") : std::nullopt));
    auto firstLink = links->linkPtr(0);
    // With multicast, video goes to the group; otherwise it goes over link 0 as a prepacked frame
    // that carries its keyframe and codec flags.
    const auto sendVideo = [&](util::Bytes wire, bool isKeyframe, bool isH264) {
        if (videoMulticast) {
            videoMulticast->send(std::move(wire));
        } else {
            firstLink->sendPrepackedFrame(std::move(wire), isKeyframe, isH264);
        }
    };
    const double duration = options.durationGiven ? options.discoverSeconds : 10.0;
    // For example, 30 fps gives an interval of about 33.3 ms.
    const auto frameInterval = std::chrono::duration<double>(1.0 / options.fps);
    const auto started = SteadyClock::now();
    // Audio and video times both come from the schedule, counted from this one reading.
    const std::uint64_t startUs = net::RelayFramePacket::nowMicros(platform::SystemClock::instance());
    std::unique_ptr<AudioSender> audio;
    if (audioSource) {
        AudioSender::Options audioOptions;
        audioOptions.format = audioFormat(options);
        audioOptions.streamID = randomStreamID();
        audioOptions.startUs = startUs;
        audioOptions.started = started;
        // The offset is given in milliseconds and rounded to microseconds; for example, 12.5 ms
        // becomes 12 500.
        audioOptions.offsetUs = static_cast<std::int64_t>(std::llround(options.avOffsetMs * 1000));
        audioOptions.flushAt = options.audioFlushAt;
        if (recordFile) {
            audioOptions.onRavivAvav = [file = recordFile.get(), &recordMutex](const util::Bytes& packet) {
                std::lock_guard lock(recordMutex);
                record(file, packet);
            };
        }
        AudioSender::PacketSink sink = [firstLink](util::Bytes packet) {
            firstLink->sendPrepackedAudio(std::move(packet));
        };
        // With multicast, this replacement sink sends audio to the group instead of link 0.
        if (audioMulticast) sink = [audioMulticast](util::Bytes packet) { audioMulticast->send(std::move(packet)); };
        audio = AudioSender::create(audioOptions, std::move(audioSource), std::move(sink), error);
        if (!audio) {
            err << "tevorin-teacher: " << error << "\n";
            links->close();
            return 2;
        }
        audio->start();
    }
    std::uint32_t sequence = 0;
    std::uint32_t secondarySequence = 0;
    std::int64_t sentFrames = 0;
    std::int64_t sentSecondaryFrames = 0;
    std::int64_t sentKeyframes = 0;
    bool droppedFirstKeyframe = false;
    SteadyClock::time_point lastRequestedKeyframe{};
    std::int64_t keyframesOnRequest = 0;
    bool resized = false;
    for (std::int64_t index = 0;; ++index) {
        // Each deadline is measured from the start, not from the previous frame, so lateness does
        // not build up; at 30 fps and 10 s, indices 0 to 299 are sent and index 300 ends the loop.
        const auto due =
            started + std::chrono::duration_cast<SteadyClock::duration>(frameInterval * static_cast<double>(index));
        if (std::chrono::duration<double>(due - started).count() >= duration) break;
        // A frame whose slot has passed is dropped, as a screen capture that cannot keep up drops
        // frames: the stream then lasts its duration on a busy machine too.
        if (index > 0 && SteadyClock::now() > due + frameInterval) continue;
        std::this_thread::sleep_until(due);
        // One student's loss ends a unicast stream; a multicast one runs while anyone listens.
        const auto lostLinks = links->lostCount();
        // Unicast stops at the first lost link; multicast stops only when every link is lost.
        if (lostLinks > 0 && (!options.multicast || lostLinks == links->size())) break;
        bool forceKeyframe = false;
        // Requests arriving within 300 ms of the last forced keyframe leave the flag set, so they
        // are served on the first frame after the interval ends.
        if (state->keyframeRequested.load() && SteadyClock::now() - lastRequestedKeyframe >= kKeyframeRequestInterval) {
            state->keyframeRequested = false;
            forceKeyframe = true;
            lastRequestedKeyframe = SteadyClock::now();
            ++keyframesOnRequest;
        }
        // The resize happens at most once: a new encoder at the resize dimensions replaces the old
        // one and starts with a keyframe. If creation fails, the loop ends and the stream stops
        // early.
        if (options.resizeAt && !resized &&
            std::chrono::duration<double>(SteadyClock::now() - started).count() >= *options.resizeAt) {
            encoding.width = options.resizeWidth;
            encoding.height = options.resizeHeight;
            auto resizedEncoder = TestPatternEncoder::create(encoding, error);
            if (!resizedEncoder) {
                err << "tevorin-teacher: " << error << "\n";
                break;
            }
            encoder = std::move(resizedEncoder);
            resized = true;
            forceKeyframe = true;
        }
        // The picture is "captured" now, when it is drawn, as a screen grab would be.
        const auto captureStamp =
            options.stampTime ? std::optional<std::uint32_t>(CaptureStamp::nowMicros()) : std::nullopt;
        std::vector<std::uint8_t> inner;
        bool isKeyframe = true;
        bool isH264 = false;
        // JPEG pictures have no prediction, so each counts as a keyframe and none as H.264; an
        // encoding failure skips that index.
        if (options.jpeg) {
            auto jpeg = encoder->encodeJpeg(index, captureStamp);
            if (!jpeg) continue;
            inner = std::move(*jpeg);
        } else {
            auto frame = encoder->encode(index, forceKeyframe, captureStamp);
            if (!frame) continue;
            // Only the first keyframe is dropped; it is neither recorded, sent nor counted.
            if (frame->keyframe && options.dropFirstKeyframe && !droppedFirstKeyframe) {
                droppedFirstKeyframe = true;
                continue;
            }
            auto packet = net::StreamPackets::packH264Frame(
                frame->accessUnit, frame->keyframe,
                frame->sps.empty() ? std::nullopt : std::optional<util::ByteView>(frame->sps),
                frame->pps.empty() ? std::nullopt : std::optional<util::ByteView>(frame->pps));
            if (!packet) continue;
            inner = std::move(*packet);
            isKeyframe = frame->keyframe;
            isH264 = true;
        }
        // The media timestamp comes from the schedule, not the clock; for example, index 3 at 30
        // fps gives startUs + 100 000.
        const auto timestampUs = startUs + static_cast<std::uint64_t>(std::llround(static_cast<double>(index) * 1e6 /
                                                                                   static_cast<double>(options.fps)));
        if (secondaryEncoder) {
            // The secondary tier is forced to a keyframe whenever the primary H.264 picture is
            // one, so both tiers can be joined at the same index.
            auto small = secondaryEncoder->encode(index, isKeyframe && isH264, captureStamp);
            std::optional<util::Bytes> packet;
            if (small) {
                packet = net::StreamPackets::packH264Frame(
                    small->accessUnit, small->keyframe,
                    small->sps.empty() ? std::nullopt : std::optional<util::ByteView>(small->sps),
                    small->pps.empty() ? std::nullopt : std::optional<util::ByteView>(small->pps));
            }
            if (packet) {
                net::RelayFramePacket tiered;
                tiered.tier = net::RelayFramePacket::tierSecondary;
                // The secondary tier keeps its own sequence, which advances only when a secondary
                // packet is actually sent.
                tiered.seq = secondarySequence++;
                tiered.timestampUs = timestampUs;
                tiered.innerFZHV = std::move(*packet);
                auto wire = tiered.pack();
                {
                    std::lock_guard lock(recordMutex);
                    record(recordFile.get(), wire);
                }
                sendVideo(std::move(wire), small->keyframe, true);
                ++sentSecondaryFrames;
            }
        }
        std::vector<std::uint8_t> wire;
        // There are three wire forms: bare packets for untiered multicast, tiered relay packets
        // whenever a tier is set, and wire frames for untiered unicast.
        if (options.multicast && !tier) {
            wire = std::move(inner); // multicast carries the bare packets
        } else if (tier) {
            net::RelayFramePacket tiered;
            tiered.tier =
                *tier == "secondary" ? net::RelayFramePacket::tierSecondary : net::RelayFramePacket::tierPrimary;
            tiered.seq = sequence++;
            tiered.timestampUs = timestampUs;
            tiered.innerFZHV = std::move(inner);
            wire = tiered.pack();
        } else {
            wire = net::StreamPackets::packWireFrame(inner).wire;
        }
        {
            std::lock_guard lock(recordMutex);
            record(recordFile.get(), wire);
        }
        sendVideo(std::move(wire), isKeyframe, isH264);
        ++sentFrames;
        // Only H.264 keyframes are counted, so a JPEG stream reports zero keyframes.
        sentKeyframes += isKeyframe && isH264 ? 1 : 0;
    }
    if (audio) audio->stop();
    // Closing drops what the links still queue: give the last frames and packets a moment to go out.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Loss is read before close, so closing the links cannot mark them as lost for the result.
    const bool lost = links->lostCount() > 0;
    links->close();
    boost::json::object report;
    report["frames"] = sentFrames;
    report["keyframes"] = sentKeyframes;
    if (secondaryEncoder) report["secondaryFrames"] = sentSecondaryFrames;
    report["keyframeRequests"] = state->keyframeRequests.load();
    report["keyframesOnRequest"] = keyframesOnRequest;
    report["audioPackets"] = audio ? audio->packets() : 0;
    report["seconds"] = std::chrono::duration<double>(SteadyClock::now() - started).count();
    report["students"] = links->size();
    if (videoMulticast) {
        const auto video = videoMulticast->senderStats();
        const auto sound = audioMulticast->senderStats();
        report["multicastGroup"] = multicastGroupOf(options);
        report["framesRefused"] = video.messagesRefused;
        report["repairRequests"] = state->repairRequests.load();
        report["chunksResent"] = video.chunksResent;
        // The datagram counts add video and audio together, while the refused and resent counts
        // cover video only.
        report["datagrams"] = video.datagramsSent + sound.datagramsSent;
        report["datagramBytes"] = video.bytesSent + sound.bytesSent;
        report["datagramsDropped"] = video.datagramsGated + sound.datagramsGated;
        videoMulticast->stop();
        audioMulticast->stop();
    }
    printer->print(report);
    printer->close();
    // Any lost link makes the exit status 3, even when the full duration was streamed.
    return lost ? 3 : 0;
}

} // namespace tevorin::teacher
