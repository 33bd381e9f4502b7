#pragma once
// The bytes that unfinished incoming messages may hold across all links of a node, so many links
// that each start a large message and never finish it cannot take the machine's memory.
// Thread-safety: every member is safe from any thread.
#include <atomic>
#include <cstddef>

namespace tevorin::net {

class MessageBudget {
public:
    // Room for a teacher's largest frame on several links at once.
    static constexpr std::size_t defaultCapacity = 128 * 1024 * 1024;

    explicit MessageBudget(std::size_t capacity = defaultCapacity) : capacity_(capacity) {}

    // Takes `bytes` if they fit; false leaves the budget as it was.
    bool tryTake(std::size_t bytes) {
        std::size_t used = used_.load();
        do {
            if (bytes > capacity_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes));
        return true;
    }
    void give(std::size_t bytes) { used_.fetch_sub(bytes); }
    std::size_t used() const { return used_.load(); }
    std::size_t capacity() const { return capacity_; }

private:
    const std::size_t capacity_;
    std::atomic<std::size_t> used_ = 0;
};

} // namespace tevorin::net
