#include "audio/AudioBufferPlayerNode.hpp"

#include <algorithm>
#include <mutex>

namespace tevorin::audio {

std::shared_ptr<AudioBufferPlayerNode> AudioBufferPlayerNode::create(platform::ExecutorPtr completionExecutor) {
    return std::make_shared<AudioBufferPlayerNode>(std::move(completionExecutor));
}

AudioBufferPlayerNode::AudioBufferPlayerNode(platform::ExecutorPtr completionExecutor)
    : completionExecutor_(std::move(completionExecutor)) {}

bool AudioBufferPlayerNode::schedule(AudioChunkPtr chunk, Completion completion) {
    std::lock_guard guard(lock_);
    if (tail_ - doneHead_ >= capacity) return false;
    auto& slot = slots_[tail_ % capacity];
    slot.chunk = std::move(chunk);
    slot.completion = std::move(completion);
    ++tail_;
    return true;
}

void AudioBufferPlayerNode::play() {
    std::lock_guard guard(lock_);
    playing_ = true;
}

void AudioBufferPlayerNode::stop() {
    // Moved out under the lock and freed after it, so the render thread never waits on a free.
    std::vector<Slot> dropped;
    dropped.reserve(capacity);
    std::lock_guard guard(lock_);
    playing_ = false;
    for (; tail_ > playHead_; --tail_)
        dropped.push_back(std::move(slots_[(tail_ - 1) % capacity]));
    playOffset_ = 0;
}

bool AudioBufferPlayerNode::isPlaying() const {
    std::lock_guard guard(lock_);
    return playing_;
}

void AudioBufferPlayerNode::render(float* left, float* right, int frames) {
    const auto wanted = static_cast<std::size_t>(std::max(frames, 0));
    std::size_t written = 0;
    bool finished = false;
    {
        std::lock_guard guard(lock_);
        while (playing_ && written < wanted && playHead_ != tail_) {
            const AudioChunk& chunk = *slots_[playHead_ % capacity].chunk;
            const std::size_t count = std::min(wanted - written, chunk.frames() - playOffset_);
            std::copy_n(chunk.left.data() + playOffset_, count, left + written);
            std::copy_n(chunk.right.data() + playOffset_, count, right + written);
            written += count;
            playOffset_ += count;
            if (playOffset_ == chunk.frames()) {
                playOffset_ = 0;
                ++playHead_;
                finished = true;
            }
        }
    }
    std::fill(left + written, left + wanted, 0.0f);
    std::fill(right + written, right + wanted, 0.0f);
    // One drain outstanding at a time; the executor's post is the only thing here that may take
    // memory, a small node its own allocator recycles.
    if (finished && !drainPosted_.exchange(true)) {
        completionExecutor_->post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->drain();
        });
    }
}

void AudioBufferPlayerNode::drain() {
    // Cleared first: a chunk finishing while we drain posts the next drain.
    drainPosted_.store(false);
    std::vector<Slot> done;
    done.reserve(capacity);
    {
        std::lock_guard guard(lock_);
        for (; doneHead_ != playHead_; ++doneHead_)
            done.push_back(std::move(slots_[doneHead_ % capacity]));
    }
    for (auto& slot : done)
        if (slot.completion) slot.completion();
}

} // namespace tevorin::audio
