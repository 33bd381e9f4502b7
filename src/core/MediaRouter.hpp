#pragma once
// Routes a link's media to the players, starts and stops the streams the teacher asks for, holds
// the display awake while a stream runs, and publishes what is playing. A tiered relay frame is
// unwrapped here, once, and its inner frame goes on to the video pipeline.
// Thread-safety: the routing attached to a link and the relayed-media entry points run on whatever
// thread delivers the media (the players accept any thread); everything else on the main executor.
#include "audio/AudioPlayers.hpp"
#include "core/DispatchTargets.hpp"
#include "core/InAppLog.hpp"
#include "device/DisplayKeepAlive.hpp"
#include "multicast/MulticastReceiver.hpp"
#include "net/PeerConnection.hpp"
#include "platform/Executor.hpp"
#include "platform/PreferenceStore.hpp"
#include "protocol/StreamTier.hpp"
#include "util/Signal.hpp"
#include "video/BroadcastFrameSink.hpp"
#include "video/VideoPipeline.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::core {

struct MediaStatus {
    bool isBroadcasting = false;
    bool isReceivingAudio = false;
    float audioOutputLevel = 0;
    std::uint64_t audioPacketsReceived = 0;
    protocol::StreamTier activeStreamTier = protocol::StreamTier::primary;
};

class MediaRouter final : public StreamControl, public std::enable_shared_from_this<MediaRouter> {
public:
    struct Dependencies {
        platform::ExecutorPtr mainExecutor;
        InAppLog& log;
        // Where the configured multicast group is read for the log line.
        platform::PreferenceStore& preferences;
        device::DisplayKeepAlive& keepAlive;
        // The picture shown; cleared when the streams stop.
        video::BroadcastFrameSink& frames;
        std::shared_ptr<video::VideoPipeline> videoPipeline;
        std::shared_ptr<audio::RavivAvavPlayerControl> ravivAvavPlayer;
        std::shared_ptr<audio::BroadcastAudioPlayerControl> audioPlayer;
        std::shared_ptr<multicast::MulticastReceiver> multicastAudio;
        // The video pipeline's receiver: told, like the audio one, whose datagrams to take.
        std::shared_ptr<multicast::MulticastReceiver> multicastVideo;
        // Main thread: asks the teacher for a keyframe (only while a stream is shown).
        std::function<void()> requestKeyframe;
        // A stream key from a teacher's nonce and the classroom PIN; none without a PIN.
        std::function<std::optional<multicast::MulticastReceiver::MessageKey>(std::string_view nonce)> streamKeyFor;
        // Main thread: asks the link from that address for lost multicast chunks.
        std::function<void(const std::string& linkAddress, const multicast::RepairRequest&)> requestRepair;
    };

    static std::shared_ptr<MediaRouter> create(Dependencies dependencies);

    // Main thread: follows the pipeline's and the player's events from now on.
    void start();

    const MediaStatus& status() const { return status_; }
    // Main thread; after every change of status().
    util::Signal<const MediaStatus&> onStatusChanged;

    // Routes `link`'s media from now on; called before the link starts.
    void attach(net::PeerConnection& link);
    // A relay's own screen and speaker (dual display), from the relay engine's queues.
    void playRelayedFrame(const std::vector<std::uint8_t>& frame);
    void playRelayedAudio(const std::vector<std::uint8_t>& packet);

    // "streamStart": `payload` "multicast" picks the multicast group, anything else the link.
    void startStream(const std::optional<std::string>& payload, const std::string& linkAddress, bool viaRelay) override;
    void setStreamKey(const std::optional<std::string>& nonce, const std::string& linkAddress) override;
    // A stream relayed from upstream, which this relay also shows.
    void startRelayedStream() override;
    void stopAllStreams() override;
    // The tier a relay told us it now sends, logged with `linePrefix`.
    void showTier(protocol::StreamTier tier, const std::string& linePrefix) override;

private:
    struct PendingKey {
        multicast::MulticastReceiver::MessageKey key;
        std::string linkAddress;
    };
    multicast::MulticastReceiver::OnRepair repairHandler(const std::string& linkAddress);
    explicit MediaRouter(Dependencies dependencies) : deps_(std::move(dependencies)) {}
    void publish() { onStatusChanged.emit(status_); }
    void markBroadcasting();
    void startMulticastAudio();
    std::string multicastGroup() const;

    Dependencies deps_;
    MediaStatus status_;
    bool keepAliveEngaged_ = false;
    std::optional<PendingKey> pendingKey_;
    std::vector<util::ScopedConnection> subscriptions_;
};

} // namespace tevorin::core
