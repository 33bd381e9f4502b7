#include "net/LinkAdmission.hpp"

#include "diag/DiagLog.hpp"
#include "diag/LogRateLimit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace tevorin::net {

class LinkAdmission::State {
public:
    State(const platform::Clock& clock, Limits limits) : clock_(clock), limits_(limits) {}

    // Counts a new link from `key`; `evict` receives the link to end to make room, if any.
    bool take(const std::string& key, bool local, std::function<void()>& evict) {
        std::lock_guard lock(mutex_);
        const double now = clock_.mediaSeconds();
        bool suspect = false;
        if (auto it = failures_.find(key); it != failures_.end()) {
            if (now < it->second.blockedUntil) return false;
            if (now - it->second.lastFailure >= limits_.forgetAfterSeconds) {
                failures_.erase(it);
            } else {
                suspect = it->second.count >= limits_.freeFailures;
            }
        }
        auto& count = links_[key];
        // Past its free failures an address gets one link at a time, or it would try a guess on
        // every link it can open each time its wait ends.
        const std::size_t cap = suspect ? 1 : local ? SIZE_MAX : limits_.maxLinksPerAddress;
        if (count >= cap) return false;
        if (total_ - pendingEvictions_ >= limits_.maxLinks) {
            if (pendingEvictions_ >= limits_.maxPendingEvictions || !evictOldestUnproven(evict)) return false;
        }
        ++count;
        ++total_;
        return true;
    }

    void enlist(Ticket* ticket) {
        std::lock_guard lock(mutex_);
        unproven_.push_back(ticket);
    }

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
        if (ticket->proven_ || ticket->evicted_) return;
        ticket->proven_ = true;
        std::erase(unproven_, ticket);
    }

    // The ticket is going: its link has ended.
    void retire(Ticket* ticket) {
        std::lock_guard lock(mutex_);
        if (ticket->evicted_) {
            --pendingEvictions_;
        } else if (!ticket->proven_) {
            std::erase(unproven_, ticket);
        }
    }

    void give(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = links_.find(key);
        if (it == links_.end()) return;
        if (--it->second == 0) links_.erase(it);
        --total_;
    }

    bool fail(const std::string& key) {
        double backOff = 0;
        {
            std::lock_guard lock(mutex_);
            const double now = clock_.mediaSeconds();
            auto it = failures_.find(key);
            if (it == failures_.end()) {
                makeRoom();
                it = failures_.emplace(key, Failures{}).first;
            } else if (now - it->second.lastFailure >= limits_.forgetAfterSeconds) {
                it->second = Failures{};
            }
            auto& entry = it->second;
            entry.lastFailure = now;
            // Links already open when the back-off began may still fail; they do not extend it.
            if (now < entry.blockedUntil) return true;
            if (++entry.count <= limits_.freeFailures) return false;
            const int doublings = std::min(entry.count - limits_.freeFailures - 1, 30);
            backOff = std::min(limits_.firstBackOffSeconds * std::ldexp(1.0, doublings), limits_.maxBackOffSeconds);
            entry.blockedUntil = now + backOff;
        }
        // One line per back-off, never one per failure.
        diag::DiagLog::log("Too many failed authentications from " + key + ": new links refused for " +
                           std::to_string(static_cast<int>(std::ceil(backOff))) + " s");
        return true;
    }

    void succeed(const std::string& key) {
        std::lock_guard lock(mutex_);
        failures_.erase(key);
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

    // Under mutex_. The oldest unproven link is told to end; it still counts until it has.
    bool evictOldestUnproven(std::function<void()>& evict) {
        if (unproven_.empty()) return false;
        Ticket* oldest = unproven_.front();
        unproven_.pop_front();
        oldest->evicted_ = true;
        ++pendingEvictions_;
        evict = std::move(oldest->evict_);
        return true;
    }

    // Under mutex_.
    void makeRoom() {
        if (failures_.size() < limits_.maxRememberedAddresses) return;
        auto oldest = std::min_element(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) {
            return std::max(a.second.lastFailure, a.second.blockedUntil) <
                   std::max(b.second.lastFailure, b.second.blockedUntil);
        });
        failures_.erase(oldest);
    }

    const platform::Clock& clock_;
    const Limits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> links_;
    std::size_t total_ = 0;
    std::deque<Ticket*> unproven_; // oldest first
    std::size_t pendingEvictions_ = 0;
    std::unordered_map<std::string, Failures> failures_;
    diag::LogRateLimit failureLines_{limits_.maxFailureLinesPerMinute, "failed links"};
};

LinkAdmission::Ticket::Ticket(std::shared_ptr<State> state, std::string key)
    : state_(std::move(state)), key_(std::move(key)) {}

LinkAdmission::Ticket::~Ticket() {
    state_->retire(this);
    state_->give(key_);
}

void LinkAdmission::Ticket::setEvict(std::function<void()> evict) {
    state_->setEvict(this, std::move(evict));
}

void LinkAdmission::Ticket::markProven() {
    state_->prove(this);
}

bool LinkAdmission::Ticket::noteAuthFailure() {
    return state_->fail(key_);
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

std::unique_ptr<LinkAdmission::Ticket> LinkAdmission::admit(const boost::asio::ip::address& remote) {
    auto key = addressKey(remote);
    const bool local = remote.is_loopback() ||
                       (remote.is_v6() && remote.to_v6().is_v4_mapped() &&
                        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, remote.to_v6()).is_loopback());
    std::function<void()> evict;
    if (!state_->take(key, local, evict)) return nullptr;
    auto ticket = std::make_unique<Ticket>(state_, std::move(key));
    state_->enlist(ticket.get());
    if (evict) evict();
    return ticket;
}

std::size_t LinkAdmission::linkCount() const {
    return state_->total();
}

std::string LinkAdmission::addressKey(const boost::asio::ip::address& remote) {
    if (remote.is_v4()) return remote.to_v4().to_string();
    const auto v6 = remote.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    if (v6.is_loopback()) return v6.to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

} // namespace tevorin::net
