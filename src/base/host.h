// The three services the library takes from its host (log-gamma, console
// print, interrupt check) and the boundary every exported function runs in.
//
// Two implementations exist: src/host_r.cpp for R, and a stand-in host in
// tests/native for the C++ tests. No other file names the R API.
#pragma once

#include <cstdint>

namespace zelmo::host {

// Per-call state of the boundary (for R: the continuation token). Defined by
// each host implementation; the core only passes it on by reference.
struct Session;

// Thrown by a service when the host leaves the call (user interrupt, time
// limit, an R error inside the service). It unwinds the C++ frames, so that
// every destructor runs, and is caught only by run_entry.
struct Abandoned {
    void* token;
};

// ln|Gamma(x)| from the host.
double lgamma(Session& session, double x);

// The driver's progress line "nrow=%d, ncol=%d\n".
void print_progress(Session& session, int nrowclust, int ncolclust);

// One updating status line for the R interface: "\rzelmo: merge %d of %d, %.1f s"
// (a final newline once done == total). Used only by the non-specified
// reporting entry point, never by the specified ones.
void print_status(Session& session, int done, int total, double elapsed_seconds);

// `count` interrupt checks, made one after another in a single batch.
void check_interrupts(Session& session, std::int64_t count);

// Runs body(context, session) as the outermost frame of an exported function.
// Never lets an exception escape: a host unwind is continued once every C++
// frame is gone; any other exception becomes a host error naming `entry`.
void run_entry(const char* entry, void (*body)(void*, Session&), void* context) noexcept;

}  // namespace zelmo::host
