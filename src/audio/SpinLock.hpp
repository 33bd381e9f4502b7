#pragma once
// A short, non-allocating, non-fair lock for state shared with the real-time audio thread. Critical
// sections are a few microseconds, so spinning beats a kernel wait; after a burst of spins the
// waiter yields so a preempted holder on the same core can finish.
// Thread-safety: safe from any thread; satisfies Lockable for std::lock_guard.
#include <atomic>
#include <thread>

namespace tevorin::audio {

class SpinLock {
public:
    void lock() noexcept {
        for (unsigned spins = 0; flag_.test_and_set(std::memory_order_acquire); ++spins) {
            // Wait on a plain load so the cache line stays shared while the holder works.
            while (flag_.test(std::memory_order_relaxed)) {
                if (spins++ < spinsBeforeYield) {
                    cpuRelax();
                } else {
                    std::this_thread::yield();
                }
            }
        }
    }
    bool try_lock() noexcept { return !flag_.test_and_set(std::memory_order_acquire); }
    void unlock() noexcept { flag_.clear(std::memory_order_release); }

private:
    static constexpr unsigned spinsBeforeYield = 64;

    static void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

} // namespace tevorin::audio
