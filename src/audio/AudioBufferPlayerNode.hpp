#pragma once
// Plays stereo float chunks back to back into an output's render callback, and reports each chunk
// it finished on a completion executor. The render path only copies samples and moves finished
// chunks to the done side of a fixed slot array, so it never allocates, frees or waits for more
// than the spin lock; chunks are freed and completions run where the drain runs.
// Thread-safety: render() on the output's render thread; everything else from any thread.
#include "audio/SpinLock.hpp"
#include "platform/Executor.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tevorin::audio {

// One chunk of two planes, each `frames` long; immutable once scheduled.
struct AudioChunk {
    explicit AudioChunk(std::size_t frameCount) : left(frameCount, 0.0f), right(frameCount, 0.0f) {}
    std::size_t frames() const { return left.size(); }
    std::vector<float> left;
    std::vector<float> right;
};
using AudioChunkPtr = std::shared_ptr<const AudioChunk>;

class AudioBufferPlayerNode : public std::enable_shared_from_this<AudioBufferPlayerNode> {
public:
    // Chunks scheduled or finished and not yet drained. Only the owner's pre-roll (a few chunks)
    // needs room; the rest bounds what a sender faster than the output can make us hold.
    static constexpr std::size_t capacity = 32;
    using Completion = std::function<void()>;

    static std::shared_ptr<AudioBufferPlayerNode> create(platform::ExecutorPtr completionExecutor);

    // Plays `chunk` after everything already scheduled; `completion` runs on the completion
    // executor once it has been rendered. False (and nothing kept) when the node is full.
    bool schedule(AudioChunkPtr chunk, Completion completion);
    void play();
    // Drops every chunk not yet finished, without their completions; silence until play().
    void stop();
    bool isPlaying() const;

    // Render thread: fills exactly `frames` frames of both planes; silence where nothing is queued.
    void render(float* left, float* right, int frames);

    explicit AudioBufferPlayerNode(platform::ExecutorPtr completionExecutor);

private:
    struct Slot {
        AudioChunkPtr chunk;
        Completion completion;
    };
    // Completion executor: runs the completions of the chunks the render thread finished.
    void drain();

    platform::ExecutorPtr completionExecutor_;
    mutable SpinLock lock_;
    // Monotonic positions into slots_: [doneHead_, playHead_) finished, [playHead_, tail_) scheduled.
    std::array<Slot, capacity> slots_;
    std::uint64_t doneHead_ = 0;
    std::uint64_t playHead_ = 0;
    std::uint64_t tail_ = 0;
    std::size_t playOffset_ = 0; // frames of the chunk at playHead_ already rendered
    bool playing_ = false;
    std::atomic<bool> drainPosted_{false};
};

} // namespace tevorin::audio
