/*
 * Routes media from teacher links and the multicast receivers into the video pipeline and audio
 * players, and keeps the broadcast status. start() subscribes to pipeline and player events,
 * attach() wires each link's media signals, and the start and stop methods switch reception. Media
 * callbacks hold only weak pointers to the players, while status changes are posted to the main
 * executor and then published. setStreamKey must precede startStream, which takes pendingKey_ once
 * and then clears it. keepAliveEngaged_ keeps exactly one engage outstanding until stopAllStreams
 * releases it.
 */
#include "core/MediaRouter.hpp"

#include "diag/DiagLog.hpp"
#include "multicast/MulticastGroup.hpp"
#include "net/Fzt2View.hpp"
#include "net/InboundMessage.hpp"
#include "platform/GuardedWork.hpp"

namespace tevorin::core {

std::shared_ptr<MediaRouter> MediaRouter::create(Dependencies dependencies) {
    // The constructor is private; shared ownership is what makes weak_from_this work in every
    // callback.
    return std::shared_ptr<MediaRouter>(new MediaRouter(std::move(dependencies)));
}

void MediaRouter::start() {
    std::weak_ptr<MediaRouter> weak = weak_from_this();
    auto main = deps_.mainExecutor;
    // The first frame marks the broadcast as running, which also engages keep-alive.
    subscriptions_.emplace_back(deps_.videoPipeline->onFirstFrameArrived.connect([weak, main] {
        platform::postGuarded(main, weak, [](MediaRouter& self) {
            self.markBroadcasting();
            self.publish();
        });
    }));
    subscriptions_.emplace_back(deps_.videoPipeline->onKeyframeNeeded.connect([weak, main] {
        platform::postGuarded(main, weak, [](MediaRouter& self) {
            // A keyframe request is passed on only while broadcasting and only when a
            // requestKeyframe hook is set.
            if (self.status_.isBroadcasting && self.deps_.requestKeyframe) self.deps_.requestKeyframe();
        });
    }));
    subscriptions_.emplace_back(
        deps_.ravivAvavPlayer->onTelemetry.connect([weak, main](bool active, float peak, std::uint64_t packets) {
            // Each telemetry report overwrites all three audio fields and republishes.
            platform::postGuarded(main, weak, [active, peak, packets](MediaRouter& self) {
                self.status_.isReceivingAudio = active;
                self.status_.audioOutputLevel = peak;
                self.status_.audioPacketsReceived = packets;
                self.publish();
            });
        }));
}

void MediaRouter::attach(net::PeerConnection& link) {
    // The weak pipeline pointer lets a link that outlives the pipeline drop frames instead of
    // feeding it.
    std::weak_ptr<video::VideoPipeline> pipeline = deps_.videoPipeline;
    link.onFrame.connect([pipeline](std::vector<std::uint8_t> frame) {
        if (auto p = pipeline.lock()) p->ingestFrame(std::move(frame), std::nullopt);
    });
    link.onFZT2.connect([pipeline, weak = weak_from_this(), main = deps_.mainExecutor](std::vector<std::uint8_t> data) {
        const auto packet = net::Fzt2View::parse(data);
        // Packets that fail to parse are dropped. Otherwise the inner payload is copied into the
        // pipeline with the packet's timestamp.
        if (!packet) return;
        const auto tier = packet->tier;
        if (auto p = pipeline.lock())
            p->ingestFrame(std::vector<std::uint8_t>(packet->inner.begin(), packet->inner.end()), packet->timestampUs);
        platform::postGuarded(main, weak, [tier](MediaRouter& self) {
            // A tier change is logged and published only when it differs from the one shown.
            if (self.status_.activeStreamTier != tier) self.showTier(tier, "學生端串流層級切換 StreamTier=");
        });
    });
    std::weak_ptr<audio::RavivAvavPlayerControl> player = deps_.ravivAvavPlayer;
    link.onRavivAvav.connect([player](std::vector<std::uint8_t> data) {
        if (auto p = player.lock()) p->receive(std::move(data));
    });
    std::weak_ptr<audio::BroadcastAudioPlayerControl> pcm = deps_.audioPlayer;
    link.onAirPlayAudio.connect([pcm](const net::AirPlayAudioPacket& packet) {
        if (auto p = pcm.lock()) p->playAirPlay(packet);
    });
    link.onAudio.connect([pcm](std::vector<std::uint8_t> samples, const net::AudioFormatInfo& format) {
        if (auto p = pcm.lock()) p->play(std::move(samples), format);
    });
}

void MediaRouter::playRelayedFrame(const std::vector<std::uint8_t>& frame) {
    deps_.videoPipeline->ingestFrame(frame, std::nullopt);
}

void MediaRouter::playRelayedAudio(const std::vector<std::uint8_t>& packet) {
    deps_.ravivAvavPlayer->receive(packet);
}

void MediaRouter::markBroadcasting() {
    status_.isBroadcasting = true;
    // Idempotent: a second call in the same broadcast does not engage keep-alive again.
    if (keepAliveEngaged_) return;
    keepAliveEngaged_ = true;
    deps_.keepAlive.engage();
}

std::string MediaRouter::multicastGroup() const {
    return multicast::configuredMulticastGroup(deps_.preferences);
}

void MediaRouter::startStream(const std::optional<std::string>& payload, const std::string& linkAddress,
                              bool viaRelay) {
    markBroadcasting();
    // Only the payload "multicast" selects multicast; any other payload, or none, takes the
    // unicast path.
    if (payload && *payload == "multicast") {
        // Only the host of the link that started the stream may send it. Through a relay the
        // teacher sends from an address this node does not know: its key, if any, must do.
        const auto source = viaRelay ? std::nullopt : multicast::ipv4OfLinkAddress(linkAddress);
        if (viaRelay)
            diag::DiagLog::log("組播串流經中繼站轉告，不限來源位址");
        else if (!source)
            deps_.log.append("組播來源無法確認（連線位址 " + linkAddress + "），接收所有來源");
        for (const auto& receiver : {deps_.multicastVideo, deps_.multicastAudio})
            if (receiver) receiver->setAllowedSource(source ? std::optional<std::string>(linkAddress) : std::nullopt);
        if (deps_.multicastVideo) deps_.multicastVideo->setRepairHandler(repairHandler(linkAddress));
        // A key from this teacher for this stream: only its tagged messages count. None: the
        // address check alone (a teacher station that does not tag).
        std::optional<multicast::MulticastReceiver::MessageKey> key;
        // A pending key counts only when it came from the same link. It is cleared either way, so
        // it never carries over to a later stream.
        if (pendingKey_ && pendingKey_->linkAddress == linkAddress) key = pendingKey_->key;
        pendingKey_.reset();
        for (const auto& receiver : {deps_.multicastVideo, deps_.multicastAudio})
            if (receiver) receiver->setMessageKey(key);
        if (key) diag::DiagLog::log("組播串流已驗證：只接受教師簽章的訊息");
        deps_.videoPipeline->startMulticast();
        startMulticastAudio();
        deps_.log.append("組播畫面與音訊接收已啟動（" + multicastGroup() + ":" + std::to_string(multicast::kVideoPort) +
                         "）");
    } else {
        deps_.videoPipeline->startUnicast();
        deps_.ravivAvavPlayer->ensureStarted();
        deps_.log.append("單播高清畫面接收已啟動（H.264 硬解 over WebSocket）");
    }
    publish();
}

multicast::MulticastReceiver::OnRepair MediaRouter::repairHandler(const std::string& linkAddress) {
    // The picture's lost chunks go back to the teacher that sends them; a message lost for good
    // spoils the frames after it, so a keyframe is asked for at once.
    return [weak = weak_from_this(), main = deps_.mainExecutor,
            linkAddress](std::vector<multicast::RepairRequest> requests, std::vector<std::uint32_t> lost) {
        platform::postGuarded(main, weak,
                              [linkAddress, requests = std::move(requests), lost = !lost.empty()](MediaRouter& self) {
                                  if (!self.status_.isBroadcasting) return;
                                  if (self.deps_.requestRepair)
                                      for (const auto& request : requests)
                                          self.deps_.requestRepair(linkAddress, request);
                                  if (lost && self.deps_.requestKeyframe) self.deps_.requestKeyframe();
                              });
    };
}

void MediaRouter::setStreamKey(const std::optional<std::string>& nonce, const std::string& linkAddress) {
    // No nonce, no streamKeyFor hook, or no key for the nonce all clear any pending key.
    const auto key = nonce && deps_.streamKeyFor ? deps_.streamKeyFor(*nonce) : std::nullopt;
    if (!key) {
        pendingKey_.reset();
        return;
    }
    pendingKey_ = PendingKey{*key, linkAddress};
}

void MediaRouter::startRelayedStream() {
    // A relayed stream always uses the unicast path and logs no line.
    markBroadcasting();
    deps_.videoPipeline->startUnicast();
    deps_.ravivAvavPlayer->ensureStarted();
    publish();
}

void MediaRouter::startMulticastAudio() {
    // Stopped first, so a repeated start replaces the previous receiver.
    deps_.multicastAudio->stop();
    deps_.ravivAvavPlayer->ensureStarted();
    std::weak_ptr<audio::RavivAvavPlayerControl> player = deps_.ravivAvavPlayer;
    std::weak_ptr<audio::BroadcastAudioPlayerControl> pcm = deps_.audioPlayer;
    deps_.multicastAudio->startReceiver(multicast::kAudioPort, [player, pcm](std::vector<std::uint8_t> data) {
        // Sorted like a link's messages; anything but audio is ignored on the audio port.
        auto message = net::classifyInbound(data);
        if (std::holds_alternative<net::inbound::RavivAvav>(message)) {
            if (auto p = player.lock()) p->receive(std::move(data));
        } else if (auto* airPlay = std::get_if<net::inbound::AirPlayAudio>(&message)) {
            if (auto p = pcm.lock()) p->playAirPlay(airPlay->packet);
        } else if (auto* audio = std::get_if<net::inbound::PcmAudio>(&message)) {
            if (auto p = pcm.lock()) p->play(std::move(audio->audio.pcm), audio->audio.format);
        }
    });
}

void MediaRouter::stopAllStreams() {
    // Resets the shown status to the idle values and stops every player. It publishes even when
    // nothing was running.
    status_.isBroadcasting = false;
    status_.isReceivingAudio = false;
    status_.audioOutputLevel = 0;
    status_.activeStreamTier = protocol::StreamTier::primary;
    deps_.videoPipeline->stop();
    deps_.multicastAudio->stop();
    deps_.audioPlayer->stop();
    deps_.ravivAvavPlayer->stopSession();
    deps_.frames.clearBroadcastImage();
    // Keep-alive is released only if it was engaged, so each engage is matched by exactly one
    // release.
    if (keepAliveEngaged_) {
        keepAliveEngaged_ = false;
        deps_.keepAlive.release();
    }
    publish();
}

void MediaRouter::showTier(protocol::StreamTier tier, const std::string& linePrefix) {
    // The same line goes to the diagnostic log and the in-app log before the status is published.
    status_.activeStreamTier = tier;
    const std::string line = linePrefix + std::string(protocol::label(tier));
    diag::DiagLog::log(line);
    deps_.log.append(line);
    publish();
}

} // namespace tevorin::core
