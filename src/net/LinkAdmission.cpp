/*
 * Admits peer links and slows down addresses that keep failing authentication. admit() asks the
 * shared State to count the link against per-address, per-/64 and global caps, then returns a
 * Ticket that the link holds for its whole life. Through the ticket, the link reports proof,
 * failures and successes; when the ticket is destroyed it retires and gives its counts back. At
 * the global cap, the oldest unproven link is told to end through its registered callback and
 * still counts until its ticket goes. Failures beyond a free allowance start a doubling back-off,
 * per address and per prefix.
 */
#include "net/LinkAdmission.hpp"

#include "diag/DiagLog.hpp"
#include "diag/LogRateLimit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tevorin::net {

// LinkAdmission and every ticket share this State through a shared_ptr, and one mutex guards all
// of it.
class LinkAdmission::State {
public:
    State(const platform::Clock& clock, Limits limits) : clock_(clock), limits_(limits) {}

    // Counts a new link from `key` (and its /64 `prefix`, if any); `evict` receives the link to end
    // to make room, if any.
    bool take(const std::string& key, const std::string& prefix, bool local, std::function<void()>& evict) {
        std::lock_guard lock(mutex_);
        const double now = clock_.mediaSeconds();
        bool suspect = false;
        if (auto it = failures_.find(key); it != failures_.end()) {
            // An address still inside its back-off is refused before anything is counted.
            if (now < it->second.blockedUntil) return false;
            if (now - it->second.lastFailure >= limits_.forgetAfterSeconds) {
                failures_.erase(it);
            } else {
                // With freeFailures at 3, an address that failed three times within
                // forgetAfterSeconds becomes suspect, and the cap below limits it to one link.
                suspect = it->second.count >= limits_.freeFailures;
            }
        }
        // What the rest of its /64 does never keeps out an address that proved the PIN lately.
        const bool vouched = provenRecently(key, now);
        // Prefix checks apply only where prefixKey gave a key, that is, to IPv6 addresses that are
        // neither loopback nor v4-mapped.
        if (!prefix.empty() && !vouched) {
            if (auto it = prefixFailures_.find(prefix); it != prefixFailures_.end()) {
                if (now < it->second.blockedUntil) return false;
                if (now - it->second.lastFailure >= limits_.forgetAfterSeconds) prefixFailures_.erase(it);
            }
            if (auto it = prefixLinks_.find(prefix);
                it != prefixLinks_.end() && it->second >= limits_.maxLinksPerPrefix)
                return false;
        }
        // operator[] creates a zero entry for a new address, and each refusal below erases it
        // again so that refused addresses leave nothing in links_.
        auto& count = links_[key];
        // Past its free failures an address gets one link at a time, or it would try a guess on
        // every link it can open each time its wait ends.
        const std::size_t cap = suspect ? 1 : local ? SIZE_MAX : limits_.maxLinksPerAddress;
        // suspect is tested before local, so even a loopback address is held to one link once its
        // free failures are used up.
        if (count >= cap) {
            if (count == 0) links_.erase(key);
            return false;
        }
        // Links already told to go are not counted against maxLinks: with maxLinks 10, total 11
        // and one pending eviction, the cap is still full and another eviction is needed.
        if (total_ - pendingEvictions_ >= limits_.maxLinks) {
            // If maxPendingEvictions are already in flight, or no unproven link exists, the new
            // link is refused.
            if (pendingEvictions_ >= limits_.maxPendingEvictions || !evictOldestUnproven(evict)) {
                if (count == 0) links_.erase(key);
                return false;
            }
        }
        // The counts rise only after every check has passed; give() later lowers the same three.
        ++count;
        if (!prefix.empty()) ++prefixLinks_[prefix];
        ++total_;
        return true;
    }

    // This runs right after take() succeeds, so the new ticket is the youngest unproven link and
    // the last candidate for eviction.
    void enlist(Ticket* ticket) {
        std::lock_guard lock(mutex_);
        unproven_.push_back(ticket);
    }

    // A ticket that was evicted before registering has its callback run here, outside the lock, so
    // the callback can call back into this State without deadlocking on the non-recursive mutex.
    void setEvict(Ticket* ticket, std::function<void()> evict) {
        std::function<void()> now;
        {
            std::lock_guard lock(mutex_);
            if (ticket->evicted_) {
                now = std::move(evict); // told to go before it could listen
            } else {
                ticket->evict_ = std::move(evict);
            }
        }
        if (now) now();
    }

    void prove(Ticket* ticket) {
        std::lock_guard lock(mutex_);
        // Proving twice, or after eviction, changes nothing; a proven ticket leaves unproven_ and
        // can no longer be evicted.
        if (ticket->proven_ || ticket->evicted_) return;
        ticket->proven_ = true;
        std::erase(unproven_, ticket);
    }

    // The ticket is going: its link has ended.
    void retire(Ticket* ticket) {
        std::lock_guard lock(mutex_);
        // An evicted ticket was already taken off unproven_ and counted as pending, so its end
        // completes that eviction.
        if (ticket->evicted_) {
            --pendingEvictions_;
        } else if (!ticket->proven_) {
            std::erase(unproven_, ticket);
        }
    }

    // This runs from the ticket's destructor after retire(), so an evicted link keeps total_
    // raised until its ticket is destroyed.
    void give(const std::string& key, const std::string& prefix) {
        std::lock_guard lock(mutex_);
        release(links_, key);
        if (!prefix.empty()) release(prefixLinks_, prefix);
        --total_;
    }

    bool fail(Ticket* ticket) {
        std::vector<std::string> lines;
        bool backingOff = false;
        {
            std::lock_guard lock(mutex_);
            // A link that proved the PIN guesses nothing: a refused tag on it is stale or skewed.
            if (ticket->proven_) return false;
            const double now = clock_.mediaSeconds();
            // Records the failure in one map and notes whether the address or its prefix is now
            // backing off; only a newly started back-off adds a log line.
            const auto tally = [&](FailureMap& map, const std::string& key, int freeFailures) {
                const auto backOff = count(map, key, freeFailures, now);
                if (!backOff) return;
                backingOff = true;
                if (*backOff > 0) lines.push_back(backOffLine(key, *backOff));
            };
            tally(failures_, ticket->key_, limits_.freeFailures);
            // A prefix failure counts even while the address still has free failures, so failures
            // spread across one /64 add up against freeFailuresPerPrefix.
            if (!ticket->prefix_.empty()) tally(prefixFailures_, ticket->prefix_, limits_.freeFailuresPerPrefix);
        }
        // One line per back-off, never one per failure.
        for (const auto& line : lines)
            diag::DiagLog::log(line);
        return backingOff;
    }

    // Clears the address's failures but not its prefix's, and stamps when it last proved the PIN,
    // which provenRecently later reads.
    void succeed(const std::string& key) {
        std::lock_guard lock(mutex_);
        failures_.erase(key);
        // Only a new key can grow the table, so the stalest proof is dropped for it; an existing
        // key just has its time refreshed.
        if (proofs_.size() >= limits_.maxRememberedAddresses && !proofs_.contains(key)) {
            proofs_.erase(std::min_element(proofs_.begin(), proofs_.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
        proofs_[key] = clock_.mediaSeconds();
    }

    bool mayLog() { return failureLines_.allow(clock_.mediaSeconds()); }

    std::size_t total() const {
        std::lock_guard lock(mutex_);
        return total_;
    }

private:
    struct Failures {
        int count = 0;
        double lastFailure = 0;
        double blockedUntil = 0;
    };
    using FailureMap = std::unordered_map<std::string, Failures>;

    // An entry whose count reaches zero is removed, so these maps hold only keys that have live
    // links.
    static void release(std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
        auto it = counts.find(key);
        if (it == counts.end()) return;
        if (--it->second == 0) counts.erase(it);
    }

    static std::string backOffLine(const std::string& key, double seconds) {
        // The back-off is rounded up to whole seconds here, so 1.2 seconds reads as 2.
        return "認證失敗次數過多：" + key + " 的新連線暫停 " + std::to_string(static_cast<int>(std::ceil(seconds))) +
               " 秒";
    }

    // Under mutex_. Nothing while `key` still has free failures; else the back-off it now serves:
    // a new one (seconds), or 0 when one was already running (links opened before it began may
    // still fail; they do not extend it).
    std::optional<double> count(FailureMap& map, const std::string& key, int freeFailures, double now) {
        auto it = map.find(key);
        if (it == map.end()) {
            // When the map is full, a new key first pushes out the least recent record.
            makeRoom(map);
            it = map.emplace(key, Failures{}).first;
        } else if (now - it->second.lastFailure >= limits_.forgetAfterSeconds) {
            it->second = Failures{};
        }
        auto& entry = it->second;
        entry.lastFailure = now;
        // A failure during a running back-off refreshes lastFailure, which delays forgetting, but
        // adds no count and does not lengthen the block.
        if (now < entry.blockedUntil) return 0.0;
        if (++entry.count <= freeFailures) return std::nullopt;
        // With freeFailures at 3, the fourth failure gives doublings 0 and so firstBackOffSeconds,
        // the fifth twice that and the sixth four times, until maxBackOffSeconds caps it; the
        // exponent itself stops at 30.
        const int doublings = std::min(entry.count - freeFailures - 1, 30);
        const double backOff =
            std::min(limits_.firstBackOffSeconds * std::ldexp(1.0, doublings), limits_.maxBackOffSeconds);
        entry.blockedUntil = now + backOff;
        return backOff;
    }

    // Under mutex_.
    bool provenRecently(const std::string& key, double now) const {
        // A proof older than forgetAfterSeconds no longer vouches for the address.
        auto it = proofs_.find(key);
        return it != proofs_.end() && now - it->second < limits_.forgetAfterSeconds;
    }

    // Under mutex_. The oldest unproven link is told to end; it still counts until it has.
    bool evictOldestUnproven(std::function<void()>& evict) {
        if (unproven_.empty()) return false;
        Ticket* oldest = unproven_.front();
        unproven_.pop_front();
        oldest->evicted_ = true;
        ++pendingEvictions_;
        // admit() runs the callback moved out here after the lock is released; if the ticket had
        // not registered one yet, evict stays empty and setEvict() later runs it at once.
        evict = std::move(oldest->evict_);
        return true;
    }

    // Under mutex_.
    void makeRoom(FailureMap& map) {
        if (map.size() < limits_.maxRememberedAddresses) return;
        // Records are ranked by the later of last failure and block end, so an address still
        // blocked is kept over ones that only failed earlier.
        auto oldest = std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
            return std::max(a.second.lastFailure, a.second.blockedUntil) <
                   std::max(b.second.lastFailure, b.second.blockedUntil);
        });
        map.erase(oldest);
    }

    const platform::Clock& clock_;
    const Limits limits_;
    mutable std::mutex mutex_;
    // Live links per address key, then per /64 prefix; total_ counts every link, including evicted
    // ones until their tickets go.
    std::unordered_map<std::string, std::size_t> links_;
    std::unordered_map<std::string, std::size_t> prefixLinks_;
    std::size_t total_ = 0;
    std::deque<Ticket*> unproven_; // oldest first
    // Links told to end whose tickets still exist.
    std::size_t pendingEvictions_ = 0;
    FailureMap failures_;
    FailureMap prefixFailures_;
    std::unordered_map<std::string, double> proofs_; // address -> when it last proved the PIN
    // limits_ is declared earlier, so it is already initialised when this member reads it.
    diag::LogRateLimit failureLines_{limits_.maxFailureLinesPerMinute, "連線失敗記錄"};
};

LinkAdmission::Ticket::Ticket(std::shared_ptr<State> state, std::string key, std::string prefix)
    : state_(std::move(state)), key_(std::move(key)), prefix_(std::move(prefix)) {}

LinkAdmission::Ticket::~Ticket() {
    // Both calls go to the State that this ticket's shared_ptr keeps alive, even after
    // LinkAdmission itself is destroyed.
    state_->retire(this);
    state_->give(key_, prefix_);
}

void LinkAdmission::Ticket::setEvict(std::function<void()> evict) {
    state_->setEvict(this, std::move(evict));
}

void LinkAdmission::Ticket::markProven() {
    state_->prove(this);
}

bool LinkAdmission::Ticket::noteAuthFailure() {
    return state_->fail(this);
}

void LinkAdmission::Ticket::noteAuthSuccess() {
    state_->succeed(key_);
}

bool LinkAdmission::Ticket::mayLogFailure() {
    return state_->mayLog();
}

LinkAdmission::LinkAdmission(const platform::Clock& clock) : LinkAdmission(clock, Limits{}) {}

LinkAdmission::LinkAdmission(const platform::Clock& clock, Limits limits)
    : state_(std::make_shared<State>(clock, limits)) {}

LinkAdmission::~LinkAdmission() = default;

// Returns nullptr on refusal; otherwise the caller owns the ticket, and the link counts until the
// ticket is destroyed.
std::unique_ptr<LinkAdmission::Ticket> LinkAdmission::admit(const boost::asio::ip::address& remote) {
    auto key = addressKey(remote);
    auto prefix = prefixKey(remote);
    // IPv4 loopback reached as a v4-mapped IPv6 address is also local.
    const bool local = remote.is_loopback() ||
                       (remote.is_v6() && remote.to_v6().is_v4_mapped() &&
                        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, remote.to_v6()).is_loopback());
    std::function<void()> evict;
    if (!state_->take(key, prefix, local, evict)) return nullptr;
    auto ticket = std::make_unique<Ticket>(state_, std::move(key), std::move(prefix));
    state_->enlist(ticket.get());
    // The eviction callback runs last, with no lock held and after the new ticket is enlisted.
    if (evict) evict();
    return ticket;
}

std::size_t LinkAdmission::linkCount() const {
    return state_->total();
}

std::string LinkAdmission::addressKey(const boost::asio::ip::address& remote) {
    if (remote.is_v4()) return remote.to_v4().to_string();
    const auto v6 = remote.to_v6();
    // A v4-mapped IPv6 address gets the same key as its IPv4 form, so one host counts once
    // whichever family it arrived through.
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    return v6.to_string();
}

std::string LinkAdmission::prefixKey(const boost::asio::ip::address& remote) {
    if (!remote.is_v6()) return {};
    const auto v6 = remote.to_v6();
    if (v6.is_v4_mapped() || v6.is_loopback()) return {};
    auto bytes = v6.to_bytes();
    // Keeps the first 8 bytes and zeroes the rest; IPv4, v4-mapped and loopback addresses returned
    // an empty key above and so skip every prefix check.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    // Link-local prefixes on different interfaces are different links.
    return boost::asio::ip::address_v6(bytes, v6.scope_id()).to_string() + "/64";
}

} // namespace tevorin::net
