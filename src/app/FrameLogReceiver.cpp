/*
 * Wraps another multicast receiver: each message that unpacks as a relay frame packet becomes one
 * text line queued to the writer executor, and the message then goes on unchanged to the caller's
 * handler. The file lives in a shared File that each queued task holds, so writes outlive this
 * object and run in post order.
 */
#include "app/FrameLogReceiver.hpp"

#include "net/RelayFramePacket.hpp"
#include "net/StreamPackets.hpp"

namespace tevorin::app {

FrameLogReceiver::FrameLogReceiver(std::shared_ptr<multicast::MulticastReceiver> inner, std::string path,
                                   const platform::Clock& clock, platform::ExecutorPtr writer)
    : inner_(std::move(inner)), clock_(clock), writer_(std::move(writer)), file_(std::make_shared<File>()) {
    // Opening is posted, so it runs on the writer before any line queued later; trunc empties a
    // file left by an earlier run.
    writer_->post([file = file_, path = std::move(path)] { file->out.open(path, std::ios::trunc); });
}

void FrameLogReceiver::startReceiver(std::uint16_t port, std::function<void(std::vector<std::uint8_t>)> onData) {
    inner_->startReceiver(port, [&clock = clock_, writer = writer_, file = file_,
                                 onData = std::move(onData)](std::vector<std::uint8_t> message) {
        if (const auto packet = net::RelayFramePacket::unpack(message)) {
            const auto video = net::StreamPackets::unpackH264Frame(packet->innerFZHV);
            // A packet whose inner bytes do not unpack as an H.264 frame is logged with keyframe
            // 0.
            const std::string line = std::to_string(packet->seq) + (video && video->key ? " 1 " : " 0 ") +
                                     std::to_string(packet->timestampUs) + " " +
                                     std::to_string(net::RelayFramePacket::nowMicros(clock)) + "\n";
            writer->post([file, line] {
                // If the open failed the stream stays failed and every line is skipped.
                if (file->out) file->out << line << std::flush;
            });
        }
        // Every message reaches onData, logged or not.
        if (onData) onData(std::move(message));
    });
}

} // namespace tevorin::app
