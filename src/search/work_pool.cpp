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
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& w : workers_) w.join();
        throw;
    }
}

WorkPool::~WorkPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& w : workers_) w.join();
}

void WorkPool::start(std::int64_t chunks, TaskFn fn, void* task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fn_ = fn;
        task_ = task;
        chunks_ = chunks;
        next_.store(0, std::memory_order_relaxed);
        cancel_.store(false, std::memory_order_relaxed);
        busy_ = static_cast<int>(workers_.size());
        ++phase_;
    }
    wake_.notify_all();
}

void WorkPool::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
}

void WorkPool::keep_error(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = error;
    cancel_.store(true, std::memory_order_relaxed);
}

void WorkPool::work(int thread) {
    std::uint64_t seen = 0;
    for (;;) {
        TaskFn fn;
        void* task;
        std::int64_t chunks;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || phase_ != seen; });
            if (stopping_) return;
            seen = phase_;
            fn = fn_;
            task = task_;
            chunks = chunks_;
        }
        for (;;) {
            if (cancel_.load(std::memory_order_relaxed)) break;
            const std::int64_t c = next_.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks) break;
            try {
                fn(task, c, thread);
            } catch (...) {
                keep_error(std::current_exception());
                break;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (--busy_ == 0) done_.notify_one();
        }
    }
}

}  // namespace zelmo::search
