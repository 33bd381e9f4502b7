#pragma once
// Hands one frame to many links without a keyframe burst. A keyframe (about 170 KB) given to 40 links at once puts 40
// copies on the I/O queues ahead of everything queued after them, so the last links' audio and frames wait for all of
// them. Here the links take a keyframe in turn: the next copy is handed over only once the previous link has taken its
// own, so work queued meanwhile runs between the copies; and the link that goes first moves on with every keyframe, so
// no student is always served last. A link still waiting for its copy gets later frames only after it: its picture
// must start from the keyframe. Keyframes for one link (a student joining, or asking) take their turn
// too: a class that joins at once is not served in one burst.
// Thread-safety: send() from any thread; the hand-over continues on the links' own queues.
#include "net/PeerSendQueues.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tevorin::relay {

// `Link` is a shared pointer to a connection with
// sendPrepackedFrame(Message, bool isKeyframe, bool isH264, std::function<void()> taken), which
// queues the frame and later calls `taken` on its own queue, never from within the call.
template <class Link> class KeyframeFanout : public std::enable_shared_from_this<KeyframeFanout<Link>> {
public:
    using Message = net::PeerSendQueues::Message;
    // Beyond it the waiting copies go out at once, in order, as before: a stalled hand-over must
    // not hold frames without bound.
    static constexpr std::size_t maxWaitingCopies = 1024;
    // Copies handed over and not yet taken. Two, one per I/O thread, measured worse on the
    // 40-link benchmark: the other frames then wait behind two copies instead of one.
    static constexpr int copiesInFlight = 1;

    static std::shared_ptr<KeyframeFanout> create() { return std::shared_ptr<KeyframeFanout>(new KeyframeFanout()); }

    void send(std::vector<Link> links, const Message& wire, bool isKeyframe, bool isH264) {
        std::vector<Job> now;
        int start = 0;
        {
            std::lock_guard lock(mutex_);
            if (isKeyframe && links.size() > 1) {
                const auto first = static_cast<std::ptrdiff_t>(turn_++ % links.size());
                std::rotate(links.begin(), links.begin() + first, links.end());
            }
            for (auto& link : links) {
                Job job{std::move(link), wire, isKeyframe, isH264};
                const bool mustWait = waiting_.contains(job.link.get());
                if (isKeyframe || mustWait) {
                    ++waiting_[job.link.get()];
                    waitingJobs_.push_back(std::move(job));
                } else {
                    now.push_back(std::move(job));
                }
            }
            if (waitingJobs_.size() > maxWaitingCopies) {
                // Everything waiting, in its order, before this frame's direct copies.
                for (auto& job : now)
                    waitingJobs_.push_back(std::move(job));
                now.assign(std::make_move_iterator(waitingJobs_.begin()), std::make_move_iterator(waitingJobs_.end()));
                waitingJobs_.clear();
                waiting_.clear();
            } else {
                start = static_cast<int>(
                    std::min(static_cast<std::size_t>(copiesInFlight - inFlight_), waitingJobs_.size()));
                inFlight_ += start;
            }
        }
        for (auto& job : now)
            job.link->sendPrepackedFrame(job.wire, job.isKeyframe, job.isH264, nullptr);
        for (int i = 0; i < start; ++i)
            handOverNext();
    }

    std::size_t waitingCopies() const {
        std::lock_guard lock(mutex_);
        return waitingJobs_.size();
    }

private:
    struct Job {
        Link link;
        Message wire;
        bool isKeyframe = false;
        bool isH264 = false;
    };

    KeyframeFanout() = default;

    void handOverNext() {
        std::lock_guard lock(mutex_);
        if (waitingJobs_.empty()) {
            --inFlight_;
            return;
        }
        Job job = std::move(waitingJobs_.front());
        waitingJobs_.pop_front();
        // Handed over under the lock: once the link is off `waiting_`, a frame sent straight to it
        // must land behind this copy, and two hand-over chains must not swap one link's copies.
        job.link->sendPrepackedFrame(job.wire, job.isKeyframe, job.isH264, [weak = this->weak_from_this()] {
            if (auto self = weak.lock()) self->handOverNext();
        });
        auto it = waiting_.find(job.link.get());
        if (it != waiting_.end() && --it->second == 0) waiting_.erase(it);
    }

    mutable std::mutex mutex_;
    std::deque<Job> waitingJobs_;        // bound: maxWaitingCopies
    std::map<const void*, int> waiting_; // copies still waiting per link; bound: the links
    int inFlight_ = 0;                   // hand-over chains running; at most copiesInFlight
    std::uint64_t turn_ = 0;
};

} // namespace tevorin::relay
