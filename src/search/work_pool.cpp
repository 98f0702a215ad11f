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
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& w : workers_) w.join();
}

std::uint64_t WorkPool::start(std::int64_t chunks, TaskFn fn, void* task) {
    std::uint64_t phase;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        phase = ++phase_ & 0xFFFFFFFFu;
        fn_ = fn;
        task_ = task;
        chunks_ = chunks;
        completed_ = 0;
        target_ = -1;
        claims_.store(phase << kPhaseShift, std::memory_order_release);
    }
    wake_.notify_all();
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

// Hands out no further chunk of the phase; returns how many were handed out.
std::int64_t WorkPool::close(std::uint64_t phase) {
    const std::uint64_t seen = claims_.fetch_or(kClosed, std::memory_order_acq_rel);
    (void)phase;  // only the current phase is ever closed
    return static_cast<std::int64_t>(seen & kCountMask);
}

void WorkPool::chunk_done() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++completed_;
    if (target_ >= 0 && completed_ >= target_) done_.notify_all();
}

// Waits until `handed_out` chunks of the current phase are complete.
void WorkPool::finish(std::int64_t handed_out) {
    std::unique_lock<std::mutex> lock(mutex_);
    target_ = handed_out;
    done_.wait(lock, [&] { return completed_ >= target_; });
}

void WorkPool::keep_error(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = error;
}

void WorkPool::work(int thread) {
    std::uint64_t seen = 0;
    for (;;) {
        TaskFn fn;
        void* task;
        std::int64_t chunks;
        std::uint64_t phase;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || phase_ != seen; });
            if (stopping_) return;
            seen = phase_;
            phase = phase_ & 0xFFFFFFFFu;
            fn = fn_;
            task = task_;
            chunks = chunks_;
        }
        // A worker that wakes late finds the phase's chunks taken (or a later
        // phase) and only goes back to waiting: the caller never waits for it.
        for (;;) {
            const std::int64_t c = claim(phase, chunks);
            if (c < 0) break;
            try {
                fn(task, c, thread);
            } catch (...) {
                keep_error(std::current_exception());
                close(phase);
            }
            chunk_done();
        }
    }
}

}  // namespace zelmo::search
