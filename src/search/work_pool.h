// Worker threads for one engine, and the interrupt checks of the calling
// thread between pieces of work.
//
// A WorkPool starts threads - 1 std::threads when it is made and joins them
// when it is destroyed, so no thread outlives the call that made it. run()
// hands out the chunks of one parallel phase; the calling thread takes chunks
// too and, between its chunks, calls between() (the interrupt check). Worker
// threads only compute: they never call the host. When between() or any
// chunk throws, the remaining chunks are dropped, every worker finishes its
// current chunk, and the first exception is rethrown on the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/chunk_runner.h"
#include "base/host.h"

namespace zelmo::search {

// The cores this process may run on: its CPU affinity on Linux, else the
// hardware's thread count; at least 1.
int available_cores();

class WorkPool {
  public:
    explicit WorkPool(int threads);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Threads that take chunks, the calling thread included.
    int size() const { return static_cast<int>(workers_.size()) + 1; }

    // Runs task(chunk, thread) for every chunk in [0, chunks); `thread` in
    // [0, size()) names the thread (0 the caller), for per-thread scratch.
    // between(chunk) runs on the calling thread after each chunk it did. The
    // call returns once every chunk handed out is complete; it never waits
    // for a worker that has not taken one (a worker the system has not yet
    // scheduled holds nothing up).
    template <class Task, class Between>
    void run(std::int64_t chunks, Task&& task, Between&& between) {
        if (chunks <= 0) return;
        if (workers_.empty() || chunks == 1) {
            for (std::int64_t c = 0; c < chunks; ++c) {
                task(c, 0);
                between(c);
            }
            return;
        }
        using T = std::remove_reference_t<Task>;
        const std::uint64_t phase = start(
            chunks, [](void* t, std::int64_t c, int w) { (*static_cast<T*>(t))(c, w); },
            const_cast<void*>(static_cast<const void*>(&task)));
        try {
            for (;;) {
                const std::int64_t c = claim(phase, chunks);
                if (c < 0) break;
                try {
                    task(c, 0);
                } catch (...) {
                    keep_error(std::current_exception());
                    close();
                    completed_.fetch_add(1, std::memory_order_acq_rel);
                    break;
                }
                completed_.fetch_add(1, std::memory_order_acq_rel);
                between(c);
            }
        } catch (...) {
            finish(close());
            error_ = nullptr;
            throw;
        }
        finish(close());
        if (error_) {
            std::exception_ptr error = error_;
            error_ = nullptr;
            std::rethrow_exception(error);
        }
    }

  private:
    // claims_ holds the phase (high 32 bits), a closed flag (bit 31) and the
    // count of chunks handed out (low 31 bits), so that a worker can never
    // take a chunk of a phase other than the one it read.
    static constexpr int kPhaseShift = 32;
    static constexpr std::uint64_t kClosed = std::uint64_t{1} << 31;
    static constexpr std::uint64_t kCountMask = kClosed - 1;

    using TaskFn = void (*)(void*, std::int64_t, int);
    std::uint64_t start(std::int64_t chunks, TaskFn fn, void* task);
    std::int64_t claim(std::uint64_t phase, std::int64_t chunks);
    std::int64_t close();
    void finish(std::int64_t handed_out);
    void keep_error(std::exception_ptr error);
    void work(int thread);
    void stop_workers();

    std::vector<std::thread> workers_;
    // A phase is published by storing fn_, task_, chunks_ and then phase_
    // (release); a worker reads phase_ (acquire), then the rest, and takes
    // chunks only through claim(), which checks the phase again. Workers spin
    // a little after a phase before they sleep, so that the next phase of a
    // step finds them awake; the caller wakes sleepers only.
    std::atomic<std::uint64_t> phase_{0};
    std::atomic<TaskFn> fn_{nullptr};
    std::atomic<void*> task_{nullptr};
    std::atomic<std::int64_t> chunks_{0};
    std::atomic<std::uint64_t> claims_{0};
    std::atomic<std::int64_t> completed_{0};  // chunks of the current phase done
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;  // guards sleepers_ and error_, with wake_
    std::condition_variable wake_;
    int sleepers_ = 0;
    std::exception_ptr error_;
};

// A WorkPool as the lower layers' chunk runner.
class PoolChunkRunner final : public base::ChunkRunner {
  public:
    explicit PoolChunkRunner(WorkPool& pool) : pool_(pool) {}
    int threads() const override { return pool_.size(); }
    void run(std::int64_t chunks, void (*task)(void*, std::int64_t, int), void* context) override {
        pool_.run(
            chunks, [&](std::int64_t c, int thread) { task(context, c, thread); },
            [](std::int64_t) {});
    }

  private:
    WorkPool& pool_;
};

// The calling thread's interrupt checks during a long piece of engine work,
// made by elapsed time: one check when at least `period` has passed since the
// last (the R interface's entry point). Without a session, none.
class InterruptClock {
  public:
    InterruptClock() = default;
    InterruptClock(host::Session* session, std::chrono::steady_clock::duration period)
        : session_(session), period_(period), last_(std::chrono::steady_clock::now()) {}
    void poll() {
        if (session_ == nullptr) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < period_) return;
        host::check_interrupts(*session_, 1);
        last_ = std::chrono::steady_clock::now();
    }
    void reset() { last_ = std::chrono::steady_clock::now(); }

  private:
    host::Session* session_ = nullptr;
    std::chrono::steady_clock::duration period_{};
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace zelmo::search
