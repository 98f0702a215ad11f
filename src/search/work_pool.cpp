#include "search/work_pool.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace zelmo::search {

int available_cores() {
#if defined(__linux__) && defined(CPU_COUNT)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count >= 1) return count;
    }
#endif
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware >= 1 ? static_cast<int>(hardware) : 1;
}

WorkPool::WorkPool(int threads) {
    const int extra = threads > 1 ? threads - 1 : 0;
    workers_.reserve(static_cast<std::size_t>(extra));
    try {
        for (int t = 1; t <= extra; ++t) workers_.emplace_back([this, t] { work(t); });
    } catch (...) {
        // Could not start them all: stop the ones that run, then fail.
        stop_workers();
        throw;
    }
}

WorkPool::~WorkPool() { stop_workers(); }

void WorkPool::stop_workers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& w : workers_) w.join();
}

std::uint64_t WorkPool::start(std::int64_t chunks, TaskFn fn, void* task) {
    const std::uint64_t phase = (phase_.load(std::memory_order_relaxed) + 1) & 0xFFFFFFFFu;
    fn_.store(fn, std::memory_order_relaxed);
    task_.store(task, std::memory_order_relaxed);
    chunks_.store(chunks, std::memory_order_relaxed);
    completed_.store(0, std::memory_order_relaxed);
    claims_.store(phase << kPhaseShift, std::memory_order_release);
    phase_.store(phase, std::memory_order_release);
    bool sleeping;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeping = sleepers_ > 0;
    }
    if (sleeping) wake_.notify_all();
    return phase;
}

// A chunk of phase `phase`, or -1 when that phase has none left or is closed
// (or a later phase has started).
std::int64_t WorkPool::claim(std::uint64_t phase, std::int64_t chunks) {
    std::uint64_t seen = claims_.load(std::memory_order_acquire);
    for (;;) {
        if ((seen >> kPhaseShift) != phase || (seen & kClosed) != 0) return -1;
        const std::int64_t chunk = static_cast<std::int64_t>(seen & kCountMask);
        if (chunk >= chunks) return -1;
        if (claims_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
            return chunk;
    }
}

// Hands out no further chunk of the current phase; returns how many were.
std::int64_t WorkPool::close() {
    const std::uint64_t seen = claims_.fetch_or(kClosed, std::memory_order_acq_rel);
    return static_cast<std::int64_t>(seen & kCountMask);
}

// Waits until `handed_out` chunks of the current phase are complete (they
// are short: the caller spins, yielding its core).
void WorkPool::finish(std::int64_t handed_out) {
    while (completed_.load(std::memory_order_acquire) < handed_out) std::this_thread::yield();
}

void WorkPool::keep_error(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = error;
}

void WorkPool::work(int thread) {
    std::uint64_t seen = 0;
    for (;;) {
        // Wait for a new phase: spin a while, then sleep.
        std::uint64_t phase = phase_.load(std::memory_order_acquire);
        for (int spin = 0; phase == seen && spin < 20000; ++spin) {
            if (stopping_.load(std::memory_order_acquire)) return;
            if (spin > 64) std::this_thread::yield();
            phase = phase_.load(std::memory_order_acquire);
        }
        if (phase == seen) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++sleepers_;
            wake_.wait(lock, [&] {
                return stopping_.load(std::memory_order_acquire) ||
                       phase_.load(std::memory_order_acquire) != seen;
            });
            --sleepers_;
            if (stopping_.load(std::memory_order_acquire)) return;
            phase = phase_.load(std::memory_order_acquire);
        }
        seen = phase;
        const TaskFn fn = fn_.load(std::memory_order_relaxed);
        void* const task = task_.load(std::memory_order_relaxed);
        const std::int64_t chunks = chunks_.load(std::memory_order_relaxed);
        // claim() admits only chunks of `phase`: if a later phase replaced
        // what was just read, nothing is run with it.
        for (;;) {
            const std::int64_t c = claim(phase, chunks);
            if (c < 0) break;
            try {
                fn(task, c, thread);
            } catch (...) {
                keep_error(std::current_exception());
                close();
            }
            completed_.fetch_add(1, std::memory_order_acq_rel);
        }
    }
}

}  // namespace zelmo::search
