/*
 * Keeps service discovery in memory, and every Publication and Browse handle shares one Shared
 * block through a shared_ptr, so each handle stays usable whatever order it and the fake are
 * destroyed in. publish() stores a record under a conflict-free name and tells matching browsers
 * at once. browse() registers a Browser and replays every publication and announced remote service
 * of its type, and destroying a handle removes its entry. Each change updates the lists under the
 * one mutex and runs callbacks after the lock is released, so a callback may call back into the
 * fake without deadlocking.
 */
#pragma once
// DNS-SD in one process: publications are visible to browses of the same type on the same object,
// as if resolved on loopback (address 127.0.0.1). Tests can also announce or withdraw a "remote"
// service directly (any address, no TXT record) and inject failures.
// Thread-safety: every member is safe from any thread; callbacks run on the thread that caused the
// change (before the call returns), never under the fake's lock.
#include "platform/ServiceDiscovery.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tevorin::platform::fake {

class MemoryServiceDiscovery final : public ServiceDiscovery {
public:
    MemoryServiceDiscovery() : shared_(std::make_shared<Shared>()) {}

    std::unique_ptr<ServicePublication> publish(const ServiceRecord& record,
                                                std::function<void(const std::string&)> onFailure) override {
        std::uint64_t id = 0;
        BrowsedService service;
        {
            std::lock_guard lock(shared_->mutex);
            // IDs start at 1 and only grow, so a Publication's id keeps finding its own entry
            // after other entries are erased and the vector shifts.
            id = ++shared_->nextID;
            ServiceRecord stored = record;
            stored.type = withoutRootDot(record.type);
            // Named before the push_back, so the new record is not counted as a clash with itself.
            stored.name = uniqueNameLocked(stored);
            shared_->publications.push_back({id, stored, std::move(onFailure)});
            ++shared_->publishCount;
            service = asBrowsed(stored);
        }
        shared_->changed.notify_all();
        // Browsers of this type hear the new service on this thread before publish() returns, with
        // the loopback details from asBrowsed.
        shared_->notifyFound(service);
        return std::make_unique<Publication>(shared_, id);
    }

    std::unique_ptr<ServiceBrowse> browse(const std::string& type, std::function<void(const BrowsedService&)> onFound,
                                          std::function<void(const std::string& name)> onLost,
                                          std::function<void(const std::string&)> onFailure) override {
        auto browser = std::make_shared<Browser>();
        browser->type = withoutRootDot(type);
        browser->onFound = std::move(onFound);
        browser->onLost = std::move(onLost);
        browser->onFailure = std::move(onFailure);
        std::vector<BrowsedService> existing;
        {
            std::lock_guard lock(shared_->mutex);
            // Registered under the same lock that takes the snapshot, so a concurrent publish is
            // either replayed or notified to this browser, never missed.
            shared_->browsers.push_back(browser);
            for (const auto& p : shared_->publications) {
                if (p.record.type == browser->type) existing.push_back(asBrowsed(p.record));
            }
            for (const auto& r : shared_->remote) {
                if (r.type == browser->type) existing.push_back(r);
            }
        }
        // The replay runs outside the lock, on the caller's thread, before browse() returns its
        // handle.
        for (const auto& service : existing)
            browser->onFound(service);
        return std::make_unique<Browse>(shared_, browser);
    }

    // A service of another node appears or changes (same name = change).
    void announce(BrowsedService service) {
        service.type = withoutRootDot(service.type);
        {
            std::lock_guard lock(shared_->mutex);
            auto& remote = shared_->remote;
            // Replacing any entry with the same name and type turns a second announce into an
            // update, and browsers receive onFound again, never onLost.
            std::erase_if(remote,
                          [&](const BrowsedService& r) { return r.name == service.name && r.type == service.type; });
            remote.push_back(service);
        }
        shared_->notifyFound(service);
    }

    void withdraw(const std::string& type, const std::string& name) {
        {
            std::lock_guard lock(shared_->mutex);
            std::erase_if(shared_->remote,
                          [&](const BrowsedService& r) { return r.name == name && r.type == withoutRootDot(type); });
        }
        // Browsers of the type receive onLost even when no matching remote entry was stored.
        shared_->notifyLost(withoutRootDot(type), name);
    }

    // Every live publication and browse fails with `error`.
    void failAll(const std::string& error) {
        // Callbacks are copied out under the lock and run after it is released; entries stay
        // registered, so later events still reach them.
        std::vector<std::function<void(const std::string&)>> callbacks;
        {
            std::lock_guard lock(shared_->mutex);
            for (const auto& p : shared_->publications)
                callbacks.push_back(p.onFailure);
            for (const auto& b : shared_->browsers)
                callbacks.push_back(b->onFailure);
        }
        for (const auto& callback : callbacks) {
            // Empty std::function entries are skipped, so a publish or browse given no failure
            // handler is passed over.
            if (callback) callback(error);
        }
    }

    std::vector<ServiceRecord> published() const {
        std::lock_guard lock(shared_->mutex);
        return snapshotLocked();
    }
    // publish() calls so far: a TXT update that re-registered would show here.
    std::size_t publishCount() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->publishCount;
    }
    // Counts only updateTxt() calls that found their entry; such updates change the record in
    // place and leave publishCount unchanged.
    std::size_t txtUpdateCount() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->txtUpdateCount;
    }

    // Waits until `predicate` holds for the live publications, or the timeout passes.
    bool waitForPublications(const std::function<bool(const std::vector<ServiceRecord>&)>& predicate,
                             std::chrono::milliseconds timeout) const {
        std::unique_lock lock(shared_->mutex);
        // The predicate runs under the mutex on a fresh copy of the records at each wake-up, and
        // the result is false if it still fails at the timeout.
        return shared_->changed.wait_for(lock, timeout, [&] { return predicate(snapshotLocked()); });
    }

private:
    struct Entry {
        std::uint64_t id;
        ServiceRecord record;
        std::function<void(const std::string&)> onFailure;
    };
    // Held through shared_ptr so browsersOf() can hand out copies that outlive the lock while
    // their callbacks run.
    struct Browser {
        std::string type;
        std::function<void(const BrowsedService&)> onFound;
        std::function<void(const std::string&)> onLost;
        std::function<void(const std::string&)> onFailure;
    };
    struct Shared {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        std::vector<Entry> publications;
        std::vector<BrowsedService> remote;
        std::vector<std::shared_ptr<Browser>> browsers;
        std::uint64_t nextID = 0;
        std::size_t publishCount = 0;
        std::size_t txtUpdateCount = 0;

        // Takes the mutex itself, so callers must not hold it; notifyFound() and notifyLost() are
        // called only after each caller's lock scope has closed.
        std::vector<std::shared_ptr<Browser>> browsersOf(const std::string& type) {
            std::lock_guard lock(mutex);
            std::vector<std::shared_ptr<Browser>> matching;
            for (const auto& b : browsers) {
                if (b->type == type) matching.push_back(b);
            }
            return matching;
        }
        void notifyFound(const BrowsedService& service) {
            for (const auto& b : browsersOf(service.type))
                b->onFound(service);
        }
        void notifyLost(const std::string& type, const std::string& name) {
            for (const auto& b : browsersOf(type))
                b->onLost(name);
        }
    };

    class Publication final : public ServicePublication {
    public:
        Publication(std::shared_ptr<Shared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
        ~Publication() override {
            ServiceRecord removed;
            {
                std::lock_guard lock(shared_->mutex);
                auto it = find();
                // Returns without notifying anyone when the entry is already gone.
                if (it == shared_->publications.end()) return;
                removed = it->record;
                shared_->publications.erase(it);
            }
            shared_->changed.notify_all();
            // Browsers learn of the loss under the name the entry ended up with, for example "Lab
            // #2", not the name first asked for.
            shared_->notifyLost(removed.type, removed.name);
        }
        void updateTxt(const TxtRecord& txt) override {
            BrowsedService service;
            {
                std::lock_guard lock(shared_->mutex);
                auto it = find();
                if (it == shared_->publications.end()) return;
                // The TXT record changes in place: name, port and id stay, and browsers receive
                // onFound again with the new TXT.
                it->record.txt = txt;
                ++shared_->txtUpdateCount;
                service = asBrowsed(it->record);
            }
            shared_->changed.notify_all();
            shared_->notifyFound(service);
        }

    private:
        std::vector<Entry>::iterator find() {
            return std::find_if(shared_->publications.begin(), shared_->publications.end(),
                                [this](const Entry& e) { return e.id == id_; });
        }
        std::shared_ptr<Shared> shared_;
        std::uint64_t id_;
    };

    class Browse final : public ServiceBrowse {
    public:
        Browse(std::shared_ptr<Shared> shared, std::shared_ptr<Browser> browser)
            : shared_(std::move(shared)), browser_(std::move(browser)) {}
        ~Browse() override {
            std::lock_guard lock(shared_->mutex);
            // Removes this handle's Browser by pointer identity, so two browses of one type stay
            // independent.
            std::erase(shared_->browsers, browser_);
        }

    private:
        std::shared_ptr<Shared> shared_;
        std::shared_ptr<Browser> browser_;
    };

    // A publication is always seen as a local loopback host on interface 1 with hasTxt set, unlike
    // announce(), which keeps whatever the test passed.
    static BrowsedService asBrowsed(const ServiceRecord& record) {
        BrowsedService service;
        service.name = record.name;
        service.type = record.type;
        service.domain = "local";
        service.hostName = "localhost.local";
        service.address = "127.0.0.1";
        service.port = record.port;
        service.interfaceIndex = 1;
        service.txt = record.txt;
        service.hasTxt = true;
        return service;
    }
    // Like a responder resolving a conflict: "name", "name #2", "name #3", ...
    std::string uniqueNameLocked(const ServiceRecord& record) const {
        auto taken = [&](const std::string& name) {
            return std::any_of(shared_->publications.begin(), shared_->publications.end(),
                               [&](const Entry& e) { return e.record.type == record.type && e.record.name == name; });
        };
        std::string name = record.name;
        // For example, with "Lab" and "Lab #2" already published under the same type, "Lab" and
        // n=2 are taken and n=3 gives "Lab #3"; a name taken only under another type is kept as it
        // is.
        for (int n = 2; taken(name); ++n)
            name = record.name + " #" + std::to_string(n);
        return name;
    }
    // The caller must hold the mutex; the result holds copies, so it stays readable after
    // unlocking.
    std::vector<ServiceRecord> snapshotLocked() const {
        std::vector<ServiceRecord> records;
        for (const auto& p : shared_->publications)
            records.push_back(p.record);
        return records;
    }

    std::shared_ptr<Shared> shared_;
};

} // namespace tevorin::platform::fake
