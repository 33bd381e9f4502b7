#pragma once
// The one way components report events: a signal with any number of listeners.
// Listeners are copied under the signal's lock and called after it is released (as Beast's chat
// example does), so a listener may connect, disconnect or emit again without deadlock. Emitting
// takes no allocation: the listener list is copy-on-write and an emit only takes a reference.
// A listener may still run once after disconnect() if an emit on another thread had already
// taken its copy; listeners that outlive nothing capture weak pointers.
// Thread-safety: every member is safe from any thread; listeners run on the emitting thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tevorin::util {

namespace detail {
class SignalStateBase {
public:
    virtual ~SignalStateBase() = default;
    virtual void disconnect(std::uint64_t id) = 0;
    virtual bool isConnected(std::uint64_t id) const = 0;
};
} // namespace detail

// Names one listener of one signal; copies name the same listener. Harmless once the signal is gone.
class Connection {
public:
    Connection() = default;
    Connection(std::weak_ptr<detail::SignalStateBase> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

    void disconnect() {
        if (auto state = state_.lock()) state->disconnect(id_);
        state_.reset();
    }
    bool isConnected() const {
        auto state = state_.lock();
        return state && state->isConnected(id_);
    }

private:
    std::weak_ptr<detail::SignalStateBase> state_;
    std::uint64_t id_ = 0;
};

// Disconnects when it goes away: for listeners that live shorter than the signal.
class ScopedConnection {
public:
    ScopedConnection() = default;
    ScopedConnection(Connection connection) : connection_(std::move(connection)) {}
    ScopedConnection(ScopedConnection&& other) noexcept : connection_(std::exchange(other.connection_, {})) {}
    ScopedConnection& operator=(ScopedConnection&& other) noexcept {
        if (this != &other) {
            connection_.disconnect();
            connection_ = std::exchange(other.connection_, {});
        }
        return *this;
    }
    ScopedConnection(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const ScopedConnection&) = delete;
    ~ScopedConnection() { connection_.disconnect(); }

    void disconnect() { connection_.disconnect(); }
    bool isConnected() const { return connection_.isConnected(); }

private:
    Connection connection_;
};

template <class... Args> class Signal {
public:
    using Listener = std::function<void(Args...)>;

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    Connection connect(Listener listener) {
        if (!listener) return {};
        std::lock_guard lock(state_->mutex);
        auto next = std::make_shared<Entries>(*state_->entries);
        const auto id = state_->nextID++;
        next->push_back({id, std::make_shared<const Listener>(std::move(listener))});
        state_->entries = std::move(next);
        return Connection(state_, id);
    }

    void disconnectAll() {
        std::lock_guard lock(state_->mutex);
        state_->entries = std::make_shared<const Entries>();
    }

    std::size_t listenerCount() const {
        std::lock_guard lock(state_->mutex);
        return state_->entries->size();
    }

    // Calls every listener in connection order. The last one receives the arguments forwarded,
    // so a single listener of a by-value buffer gets it without a copy.
    template <class... A> void emit(A&&... args) const {
        std::shared_ptr<const Entries> entries;
        {
            std::lock_guard lock(state_->mutex);
            entries = state_->entries;
        }
        const std::size_t count = entries->size();
        for (std::size_t i = 0; i + 1 < count; ++i)
            (*(*entries)[i].listener)(args...);
        if (count > 0) (*entries->back().listener)(std::forward<A>(args)...);
    }

private:
    struct Entry {
        std::uint64_t id;
        std::shared_ptr<const Listener> listener;
    };
    using Entries = std::vector<Entry>;

    struct State final : detail::SignalStateBase {
        mutable std::mutex mutex;
        std::shared_ptr<const Entries> entries = std::make_shared<const Entries>();
        std::uint64_t nextID = 1;

        void disconnect(std::uint64_t id) override {
            std::lock_guard lock(mutex);
            auto next = std::make_shared<Entries>();
            next->reserve(entries->size());
            for (const auto& entry : *entries) {
                if (entry.id != id) next->push_back(entry);
            }
            entries = std::move(next);
        }
        bool isConnected(std::uint64_t id) const override {
            std::lock_guard lock(mutex);
            for (const auto& entry : *entries) {
                if (entry.id == id) return true;
            }
            return false;
        }
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace tevorin::util
