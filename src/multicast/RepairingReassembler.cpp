/*
 * Hands completed messages out in ID order on top of a chunk reassembler and asks the sender for
 * what is missing: ingest() takes datagrams, poll() turns quiet partial messages into requests,
 * asks again and gives gaps up, and nextDeadline() says when poll() next has work. IDs move
 * through heard_, waiting_, ready_ and abandoned_ and compare by unsigned distance from next_, so
 * order survives wrap-around.
 */
#include "multicast/RepairingReassembler.hpp"

#include "multicast/ChunkConstants.hpp"

#include <algorithm>
#include <utility>

namespace tevorin::multicast {

RepairingReassembler::RepairingReassembler() : RepairingReassembler(Options{}) {}

RepairingReassembler::RepairingReassembler(Options options) : options_(options) {
    reassembler_.setHoldOlder(true);
}

std::optional<std::uint32_t> RepairingReassembler::messageIDOf(util::ByteView datagram) {
    // The ID is the big-endian 32-bit word at byte 4 of a framed datagram; any other datagram
    // carries none.
    if (ChunkReassembler::isFramed(datagram)) return util::readBe32(datagram, 4);
    return std::nullopt;
}

bool RepairingReassembler::isAhead(std::uint32_t id) const {
    // Unsigned subtraction keeps order across wrap-around: with next_ at 4294967294 and id 1 the
    // distance is 3.
    const std::uint32_t distance = id - *next_;
    return distance >= 1 && distance <= options_.maxGap;
}

std::vector<util::Bytes> RepairingReassembler::ingest(util::ByteView datagram, Clock::time_point now) {
    std::vector<util::Bytes> out;
    const auto id = messageIDOf(datagram);
    auto message = reassembler_.ingest(datagram);
    const auto completed = reassembler_.completedMessageID();
    // Unframed datagrams, and whole messages the inner reassembler returns without a completed ID,
    // go straight out with no ordering or repair.
    if (!id || (message && !completed)) {
        if (message) out.push_back(std::move(*message));
        return out;
    }
    // The first message heard starts the order, whole or not; where messages must prove whose they
    // are, only the first that does.
    if (!next_ && !accept_) next_ = *id;
    if (!message) {
        // Part of a newer message is here: whatever came before it and is not whole lacks something.
        if (next_ && isAhead(*id)) noteBehind(*id, now);
        // (A whole message's parity that comes after it is no sign of anything missing.)
        if (next_ && (*id == *next_ || isAhead(*id)) && !waiting_.contains(*id) && !ready_.contains(*id))
            heard_[*id] = now;
        return out;
    }
    const std::uint32_t c = *completed;
    heard_.erase(c);
    if (accept_ && !accept_(c, *message)) {
        ++refused_;
        // A refused message at next_ or within maxGap of it still counts as missing, so it is
        // asked for again, up to maxRequests times.
        if (next_ && c - *next_ <= options_.maxGap && !ready_.contains(c)) {
            auto [it, fresh] = waiting_.try_emplace(c, Waiting{now, now, 0});
            if (fresh || it->second.requests < options_.maxRequests) ask(c, it->second, now);
        }
        return out;
    }
    if (!next_) next_ = c;
    // With next_ at 10: c of 10 goes out and frees whatever follows it, c of 12 is held while 10
    // and 11 are asked for, c of 8 is a late copy and is dropped, and a c far off in either
    // direction restarts the order at c.
    const std::uint32_t distance = c - *next_;
    if (distance == 0) {
        if (waiting_.erase(c) != 0) ++repaired_;
        out.push_back(std::move(*message));
        reassembler_.markDelivered(c);
        next_ = c + 1;
        releaseInOrder(out);
    } else if (distance <= options_.maxGap) {
        if (ready_.contains(c)) return out; // completed twice while it waited: once is enough
        if (waiting_.erase(c) != 0) ++repaired_;
        readyBytes_ += message->size();
        ready_.emplace(c, std::move(*message));
        noteBehind(c, now);
        // Waiting must not cost without bound: past a few messages, the oldest gap is given up.
        while (!ready_.empty() && (ready_.size() > options_.maxHeld || readyBytes_ > maxHeldBytes)) {
            // next_ is never in ready_ here, so it is the oldest gap; giving it up and releasing
            // moves next_ on at least one step, which ends the loop.
            giveUp(*next_);
            releaseInOrder(out);
        }
    } else if (static_cast<std::uint32_t>(*next_ - 1 - c) < messageIdWindow) {
        // Behind what was handed out: a late copy.
    } else {
        jumpTo(c, std::move(*message), out);
    }
    return out;
}

void RepairingReassembler::noteBehind(std::uint32_t newest, Clock::time_point now) {
    // Walks each ID from next_ up to but not including newest, wrapping as IDs do; each one not
    // yet whole or given up moves from heard_ to waiting_ and is asked for once, when first found
    // missing.
    for (std::uint32_t id = *next_; id != newest; ++id) {
        if (ready_.contains(id) || abandoned_.contains(id)) continue;
        heard_.erase(id);
        auto [it, fresh] = waiting_.try_emplace(id, Waiting{now, now, 0});
        if (fresh) ask(id, it->second, now);
    }
}

void RepairingReassembler::ask(std::uint32_t id, Waiting& waiting, Clock::time_point now) {
    RepairRequest request{id, {}};
    // Too many missing chunks, or none known, leave the list empty, which RepairHistory::take
    // reads as the whole message.
    if (auto missing = reassembler_.missingChunks(id); missing && missing->size() <= options_.maxChunksPerRequest)
        request.chunks = std::move(*missing);
    requests_.push_back(std::move(request));
    ++waiting.requests;
    waiting.lastAsked = now;
}

void RepairingReassembler::giveUp(std::uint32_t id) {
    reassembler_.abandon(id);
    waiting_.erase(id);
    abandoned_.insert(id);
    lost_.push_back(id);
    ++lostTotal_;
}

void RepairingReassembler::releaseInOrder(std::vector<util::Bytes>& out) {
    while (next_) {
        const std::uint32_t id = *next_;
        if (auto ready = ready_.find(id); ready != ready_.end()) {
            readyBytes_ -= ready->second.size();
            out.push_back(std::move(ready->second));
            ready_.erase(ready);
            reassembler_.markDelivered(id);
        } else if (abandoned_.erase(id) == 0) {
            return;
        }
        next_ = id + 1;
    }
}

void RepairingReassembler::jumpTo(std::uint32_t id, util::Bytes message, std::vector<util::Bytes>& out) {
    // Whatever waited ahead goes out in order; the gaps between are lost for good.
    std::vector<std::pair<std::uint32_t, util::Bytes*>> held;
    // Held messages sort by distance from next_, not by raw ID, so wrap-around keeps their order;
    // waiting IDs count as lost here, while abandoned ones were counted already.
    for (auto& [readyID, bytes] : ready_)
        held.emplace_back(readyID - *next_, &bytes);
    std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& entry : held)
        out.push_back(std::move(*entry.second));
    for (const auto& [waitingID, waiting] : waiting_) {
        lost_.push_back(waitingID);
        ++lostTotal_;
    }
    ready_.clear();
    readyBytes_ = 0;
    waiting_.clear();
    heard_.clear();
    abandoned_.clear();
    out.push_back(std::move(message));
    reassembler_.markDelivered(id);
    next_ = id + 1;
}

std::vector<util::Bytes> RepairingReassembler::poll(Clock::time_point now) {
    std::vector<util::Bytes> out;
    for (auto it = heard_.begin(); it != heard_.end();) {
        const std::uint32_t id = it->first;
        // Passed by, or no longer in reach: nothing to ask for.
        if (!next_ || (id != *next_ && !isAhead(id))) {
            it = heard_.erase(it);
        } else if (now - it->second >= options_.quietFor) {
            auto [waiting, fresh] = waiting_.try_emplace(id, Waiting{now, now, 0});
            if (fresh) ask(id, waiting->second, now);
            it = heard_.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<std::uint32_t> expired;
    for (auto& [id, waiting] : waiting_) {
        // A waiting ID expires holdFor after it first went missing, however often it was asked
        // for; until then it is asked for again every retryAfter, up to maxRequests times.
        if (now - waiting.since >= options_.holdFor) {
            expired.push_back(id);
        } else if (waiting.requests < options_.maxRequests && now - waiting.lastAsked >= options_.retryAfter) {
            ask(id, waiting, now);
        }
    }
    // Oldest first, so what is let go leaves in order.
    std::sort(expired.begin(), expired.end(),
              [this](std::uint32_t a, std::uint32_t b) { return a - *next_ < b - *next_; });
    for (const auto id : expired)
        giveUp(id);
    if (!expired.empty()) releaseInOrder(out);
    return out;
}

std::optional<RepairingReassembler::Clock::time_point> RepairingReassembler::nextDeadline() const {
    // The earliest moment poll() has work: a quiet deadline, an expiry, or a retry still allowed;
    // none when nothing is pending.
    std::optional<Clock::time_point> next;
    const auto consider = [&next](Clock::time_point at) {
        if (!next || at < *next) next = at;
    };
    for (const auto& [id, at] : heard_)
        consider(at + options_.quietFor);
    for (const auto& [id, waiting] : waiting_) {
        consider(waiting.since + options_.holdFor);
        if (waiting.requests < options_.maxRequests) consider(waiting.lastAsked + options_.retryAfter);
    }
    return next;
}

// Both take methods hand over what has queued and leave the queue empty.
std::vector<RepairRequest> RepairingReassembler::takeRepairRequests() {
    return std::exchange(requests_, {});
}

std::vector<std::uint32_t> RepairingReassembler::takeLostMessages() {
    return std::exchange(lost_, {});
}

} // namespace tevorin::multicast
