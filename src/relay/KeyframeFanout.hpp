#pragma once
// Hands one frame to many links without a keyframe burst. A keyframe (about 170 KB) given to 40
// links at once puts 40 copies on the I/O queues ahead of everything queued after them, so the
// last links' audio and frames wait for all of them. Here the links take a keyframe in turn: the
// next copy is handed over only once the previous link has taken its own, so work queued
// meanwhile runs between the copies; and the link that goes first moves on with every keyframe,
// so no student is always served last. A link still waiting for its copy gets later frames only
// after it: its picture must start from the keyframe.
// Thread-safety: send() from any thread; the hand-over continues on the links' own queues. The
// lock is never held while handing a frame to a link.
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
// sendPrepackedFrame(Message, bool isKeyframe, bool isH264, std::function<void()> taken).
template <class Link> class KeyframeFanout : public std::enable_shared_from_this<KeyframeFanout<Link>> {
public:
    using Message = net::PeerSendQueues::Message;
    // Beyond it the waiting copies go out at once, in order, as before: a stalled hand-over must
    // not hold frames without bound.
    static constexpr std::size_t maxWaitingCopies = 1024;

    static std::shared_ptr<KeyframeFanout> create() { return std::shared_ptr<KeyframeFanout>(new KeyframeFanout()); }

    void send(std::vector<Link> links, const Message& wire, bool isKeyframe, bool isH264) {
        std::vector<Job> now;
        bool start = false;
        {
            std::lock_guard lock(mutex_);
            if (isKeyframe && links.size() > 1) {
                const auto first = static_cast<std::ptrdiff_t>(turn_++ % links.size());
                std::rotate(links.begin(), links.begin() + first, links.end());
            }
            for (auto& link : links) {
                Job job{std::move(link), wire, isKeyframe, isH264};
                const bool mustWait = waiting_.contains(job.link.get());
                if ((isKeyframe && links.size() > 1) || mustWait) {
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
            } else if (!handingOver_ && !waitingJobs_.empty()) {
                handingOver_ = start = true;
            }
        }
        for (auto& job : now)
            job.link->sendPrepackedFrame(job.wire, job.isKeyframe, job.isH264, nullptr);
        if (start) handOverNext();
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
        Job job;
        {
            std::lock_guard lock(mutex_);
            if (waitingJobs_.empty()) {
                handingOver_ = false;
                return;
            }
            job = std::move(waitingJobs_.front());
            waitingJobs_.pop_front();
            // Once handed over, the link's own queue keeps its order: later frames may follow at once.
            auto it = waiting_.find(job.link.get());
            if (it != waiting_.end() && --it->second == 0) waiting_.erase(it);
        }
        job.link->sendPrepackedFrame(job.wire, job.isKeyframe, job.isH264, [weak = this->weak_from_this()] {
            if (auto self = weak.lock()) self->handOverNext();
        });
    }

    mutable std::mutex mutex_;
    std::deque<Job> waitingJobs_;        // bound: maxWaitingCopies
    std::map<const void*, int> waiting_; // copies still waiting per link; bound: the links
    bool handingOver_ = false;
    std::uint64_t turn_ = 0;
};

} // namespace tevorin::relay
