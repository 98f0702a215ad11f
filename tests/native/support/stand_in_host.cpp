#include "support/stand_in_host.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <new>

#include "base/host.h"

namespace zelmo::test {

StandInHost& stand_in() {
    static StandInHost host;
    return host;
}

void reset_stand_in() { stand_in() = StandInHost{}; }

}  // namespace zelmo::test

using zelmo::test::stand_in;

// The R services, as the stand-in host provides them.
extern "C" {

double Rf_lgammafn(double x) {
    ++stand_in().lgamma_calls;
    return std::lgamma(x);
}

void Rprintf(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    stand_in().console += line;
    ++stand_in().progress_lines;
}

void R_CheckUserInterrupt(void) {
    auto& host = stand_in();
    ++host.interrupt_checks;
    // "Does not return": the same exception the R build throws after a jump.
    if (host.interrupt_at > 0 && host.interrupt_checks == host.interrupt_at)
        throw zelmo::host::Abandoned{nullptr};
}

}  // extern "C"

namespace zelmo::host {

struct Session {};

double lgamma(Session&, double x) { return Rf_lgammafn(x); }

void print_progress(Session&, int nrowclust, int ncolclust) {
    Rprintf("nrow=%d, ncol=%d\n", nrowclust, ncolclust);
}

void print_status(Session&, int done, int total, double) {
    ++stand_in().status_lines;
    stand_in().last_status_done = done;
    stand_in().last_status_total = total;
}

// The same as `count` calls of R_CheckUserInterrupt, without the loop: the
// count is added at once, and an interrupt armed inside the batch stops it at
// exactly that check.
void check_interrupts(Session&, std::int64_t count) {
    if (count <= 0) return;
    auto& host = stand_in();
    const std::int64_t first = host.interrupt_checks + 1;
    if (host.interrupt_at >= first && host.interrupt_at - first < count) {
        host.interrupt_checks = host.interrupt_at;
        throw zelmo::host::Abandoned{nullptr};
    }
    host.interrupt_checks += count;
}

void run_entry(const char* entry, void (*body)(void*, Session&), void* context) noexcept {
    Session session;
    try {
        body(context, session);
    } catch (const Abandoned&) {
        ++stand_in().abandoned_calls;
    } catch (const std::bad_alloc&) {
        ++stand_in().failed_calls;
        stand_in().last_error = std::string(entry) + ": out of memory";
    } catch (const std::exception& e) {
        ++stand_in().failed_calls;
        stand_in().last_error = std::string(entry) + ": " + e.what();
    }
}

}  // namespace zelmo::host
