// Chunks of work over several threads, for the layers below search (whose
// WorkPool provides one). Results must not depend on which thread runs a
// chunk: a chunk writes only its own outputs.
#pragma once

#include <cstdint>
#include <type_traits>

namespace zelmo::base {

class ChunkRunner {
  public:
    virtual ~ChunkRunner() = default;
    // Threads that take chunks (the calling thread included).
    virtual int threads() const = 0;
    // Calls task(context, chunk, thread) for every chunk in [0, chunks),
    // thread in [0, threads()); returns once all are done.
    virtual void run(std::int64_t chunks, void (*task)(void*, std::int64_t, int),
                     void* context) = 0;
};

// f(chunk, thread) for every chunk in [0, chunks): on the runner's threads,
// or in order on this thread without one.
template <class F>
void run_chunks(ChunkRunner* runner, std::int64_t chunks, F&& f) {
    if (runner == nullptr || runner->threads() <= 1 || chunks <= 1) {
        for (std::int64_t c = 0; c < chunks; ++c) f(c, 0);
        return;
    }
    using Fn = std::remove_reference_t<F>;
    runner->run(
        chunks,
        [](void* context, std::int64_t c, int thread) { (*static_cast<Fn*>(context))(c, thread); },
        const_cast<void*>(static_cast<const void*>(&f)));
}

}  // namespace zelmo::base
