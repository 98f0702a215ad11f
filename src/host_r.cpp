// The host services and the entry boundary, bound to R.
//
// Every call into R runs under R_UnwindProtect: when R jumps out (interrupt,
// time limit, an error raised inside a service) control comes back here, a
// host::Abandoned exception unwinds the C++ frames, and run_entry continues
// R's unwind with R_ContinueUnwind once those frames are gone.

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>

#include "api/zelmo_api.h"
#include "base/host.h"

// R headers come after the C++ headers and outside any extern "C" block.
#define R_NO_REMAP
#define R_NO_REMAP_RMATH
#define STRICT_R_HEADERS
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Utils.h>
#include <Rinternals.h>

// Rmath.h declares it only under its short name, which R_NO_REMAP_RMATH keeps
// out; this is the symbol libR exports.
extern "C" double Rf_lgammafn(double);

namespace zelmo::host {

struct Session {
    SEXP token;  // continuation token, made by run_entry and protected there
};

namespace {

// R_UnwindProtect continues the unwind itself as soon as this handler returns,
// so after a jump it must not return: it jumps back into call_protected,
// crossing only R's C frames.
void jump_back_on_unwind(void* back, Rboolean jump) {
    if (jump) std::longjmp(*static_cast<std::jmp_buf*>(back), 1);
}

// Runs fun(data) under R_UnwindProtect; turns a jump out of R into Abandoned.
// No object with a destructor lives in this frame between setjmp and longjmp.
void call_protected(Session& session, SEXP (*fun)(void*), void* data) {
    std::jmp_buf back;
    if (setjmp(back) != 0) throw Abandoned{session.token};
    R_UnwindProtect(fun, data, jump_back_on_unwind, &back, session.token);
}

struct LgammaCall {
    double x;
    double result;
};

SEXP lgamma_body(void* data) {
    auto* call = static_cast<LgammaCall*>(data);
    call->result = Rf_lgammafn(call->x);
    return R_NilValue;
}

struct PrintCall {
    int nrowclust;
    int ncolclust;
};

SEXP print_body(void* data) {
    auto* call = static_cast<PrintCall*>(data);
    Rprintf("nrow=%d, ncol=%d\n", call->nrowclust, call->ncolclust);
    return R_NilValue;
}

struct StatusCall {
    int done;
    int total;
    double elapsed;
};

SEXP status_body(void* data) {
    auto* call = static_cast<StatusCall*>(data);
    REprintf("\rzelmo: merge %d of %d, %.1f s", call->done, call->total, call->elapsed);
    if (call->done >= call->total) REprintf("\n");
    return R_NilValue;
}

SEXP interrupt_body(void* data) {
    const std::int64_t count = *static_cast<std::int64_t*>(data);
    for (std::int64_t i = 0; i < count; ++i) R_CheckUserInterrupt();
    return R_NilValue;
}

}  // namespace

double lgamma(Session& session, double x) {
    LgammaCall call{x, 0.0};
    call_protected(session, lgamma_body, &call);
    return call.result;
}

void print_progress(Session& session, int nrowclust, int ncolclust) {
    PrintCall call{nrowclust, ncolclust};
    call_protected(session, print_body, &call);
}

void print_status(Session& session, int done, int total, double elapsed_seconds) {
    StatusCall call{done, total, elapsed_seconds};
    call_protected(session, status_body, &call);
}

void check_interrupts(Session& session, std::int64_t count) {
    if (count <= 0) return;
    call_protected(session, interrupt_body, &count);
}

void run_entry(const char* entry, void (*body)(void*, Session&), void* context) noexcept {
    // Made here, before any C++ object exists, so that an R error while making
    // it crosses no destructor.
    SEXP token = PROTECT(R_MakeUnwindCont());
    Session session{token};
    char message[512];
    message[0] = '\0';
    bool abandoned = false;
    try {
        body(context, session);
    } catch (const Abandoned&) {
        abandoned = true;
    } catch (const std::bad_alloc&) {
        std::snprintf(message, sizeof message,
                      "zelmo: %s could not allocate its working storage (input too large "
                      "for the available memory)",
                      entry);
    } catch (const std::exception& e) {
        std::snprintf(message, sizeof message, "zelmo: %s failed: %s", entry, e.what());
    } catch (...) {
        std::snprintf(message, sizeof message, "zelmo: %s failed with an unknown error", entry);
    }
    // Every C++ frame below this one is gone now.
    if (abandoned) R_ContinueUnwind(token);  // does not return; R resets the protect stack
    UNPROTECT(1);
    if (message[0] != '\0') Rf_error("%s", message);
}

}  // namespace zelmo::host

// ---- Registration of the host entry points
//
// One line per host entry point (leading R): its name and its number of
// arguments. R then refuses a .C() call with the wrong number of arguments
// instead of running with a missing pointer. No argument types are given:
// callers may pass an unused scalar as an integer or a double. Dynamic lookup
// stays on, so .C("name", ..., PACKAGE = "zelmo") finds every entry point by
// its exported name as before. A new host entry point gets its line here; the
// R test of the registration fails while one is missing.

#define ZELMO_ENTRY(name, nargs) \
    { #name, reinterpret_cast < DL_FUNC>(&name), nargs }

namespace {

const R_CMethodDef host_entry_points[] = {
    ZELMO_ENTRY(RlogmargtmG, 7),
    ZELMO_ENTRY(Rcssofmatrix_oneside, 6),
    ZELMO_ENTRY(Rcssofmatrix_twoside, 9),
    ZELMO_ENTRY(Rmatsum_twoside, 8),
    ZELMO_ENTRY(Rlogmarg0dataG, 11),
    ZELMO_ENTRY(Rlogmarg1dataG, 11),
    ZELMO_ENTRY(RsumlogmargdataG, 11),
    ZELMO_ENTRY(Rcovmaker, 7),
    ZELMO_ENTRY(Rdmvnorm, 5),
    ZELMO_ENTRY(Rycolreorder, 8),
    ZELMO_ENTRY(Reliminatecolsofmat, 9),
    ZELMO_ENTRY(Rpickupcolsofmat, 7),
    ZELMO_ENTRY(Ryarrangebyrowlabel, 11),
    ZELMO_ENTRY(RdistmatrixG, 13),
    ZELMO_ENTRY(RzelmoclustG, 10),
    // Entry points of the R interface.
    ZELMO_ENTRY(RzelmoclustG_report, 20),
    ZELMO_ENTRY(Rzelmo_observed_logml, 12),
    ZELMO_ENTRY(Rzelmo_observed_blocks, 16),
    ZELMO_ENTRY(Rzelmo_model_run, 23),
    ZELMO_ENTRY(Rzelmo_model_logml, 14),
    ZELMO_ENTRY(Rzelmo_cells_run, 22),
    ZELMO_ENTRY(Rzelmo_model_blocks, 18),
    ZELMO_ENTRY(Rldirich_zelmo, 3),
    ZELMO_ENTRY(Rzelmo_cores, 1),
    ZELMO_ENTRY(Rzelmo_nearest_differences, 11),
    ZELMO_ENTRY(Rzelmo_default_sums, 10),
    ZELMO_ENTRY(Rzelmo_scale_exponent, 3),
    ZELMO_ENTRY(Rzelmo_cell_summaries, 11),
    ZELMO_ENTRY(Rzelmo_member_sums, 13),
    ZELMO_ENTRY(Rzelmo_move_gains, 16),
    ZELMO_ENTRY(Rzelmo_split_trial, 14),
    ZELMO_ENTRY(Rzelmo_best_merge, 13),
    {nullptr, nullptr, 0},
};

}  // namespace

#undef ZELMO_ENTRY

extern "C" ZELMO_EXPORT void R_init_zelmo(DllInfo* dll) {
    R_registerRoutines(dll, host_entry_points, nullptr, nullptr, nullptr);
    R_useDynamicSymbols(dll, TRUE);
}
