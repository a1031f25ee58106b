// R's interrupt during a call: asked for without R jumping out, and raised by the routine frame
// as R's own interrupt condition after the call's objects are gone, with its registrations
// released.
#include <string>

#include "binding/frame/frame.h"
#include "binding/frame/interrupt.h"
#include "binding/r_access/protection.h"
#include "check.h"
#include "r_session.h"
// The flags R sets on an interrupt.
#include <R_ext/GraphicsEngine.h>

using mivela::binding::ProtectionRegistry;
using mivela::binding::Protected;
using mivela::binding::RInterrupted;

namespace {

bool destroyed_before_raise = false;
bool alive = false;

struct Witness {
    Witness() { alive = true; }
    ~Witness() { alive = false; }
};

// A routine whose method is stopped by an interrupt while it holds R values and C++ objects.
SEXP interrupted_routine(SEXP argument) {
    destroyed_before_raise = false;
    return mivela::binding::run_routine("interrupted", {argument}, [&]() -> Protected {
        Protected held(Rf_allocVector(REALSXP, 10));
        Witness witness;
        throw RInterrupted();
    });
}

// R's condition handlers run when the interrupt is raised: by then the witness must be gone.
SEXP witness_alive() { return Rf_ScalarLogical(alive); }

// R calls an external pointer tagged "native symbol" with .Call, as it calls a registered routine.
template <typename Routine>
void define_routine(const char* name, Routine* routine) {
    auto function = reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(routine));
    SEXP pointer = Rf_protect(R_MakeExternalPtrFn(function, Rf_install("native symbol"), R_NilValue));
    Rf_defineVar(Rf_install(name), pointer, R_GlobalEnv);
    Rf_unprotect(1);
}

std::string text_of(SEXP value) {
    return TYPEOF(value) == STRSXP && Rf_xlength(value) == 1 ? R_CHAR(STRING_ELT(value, 0)) : "<not one text>";
}

}  // namespace

TEST_CASE("an interrupt ends the call as R's interrupt condition, after C++ has cleaned up") {
    define_routine("interrupted_routine", interrupted_routine);
    define_routine("witness_alive", witness_alive);
    std::size_t before = ProtectionRegistry::instance().live_count();
    SEXP caught = mivela_test::eval_r(
        "tryCatch(.Call(interrupted_routine, 1:3), interrupt = function(i) paste(c(class(i), .Call(witness_alive)), collapse = ' '),"
        " error = function(e) paste('error:', conditionMessage(e)))");
    CHECK_EQ(text_of(caught), std::string("interrupt condition FALSE"));
    CHECK_EQ(ProtectionRegistry::instance().live_count(), before);
    CHECK(!alive);
    // A calling handler that resumes: the call's work is gone, so it ends with an error.
    SEXP resumed = mivela_test::eval_r(
        "tryCatch(withCallingHandlers(.Call(interrupted_routine, 1), interrupt = function(i) invokeRestart('resume')),"
        " error = conditionMessage)");
    CHECK_EQ(text_of(resumed), std::string("The call was interrupted and cannot resume."));
    CHECK_EQ(ProtectionRegistry::instance().live_count(), before);
}

TEST_CASE("an interrupt that R holds is seen and left for R to raise") {
    CHECK(!mivela::binding::interrupt_requested());  // nothing pending: events processed, no interrupt
    R_interrupts_pending = 1;
    CHECK(mivela::binding::interrupt_requested());
    CHECK_EQ(R_interrupts_pending, 1);
    R_interrupts_suspended = TRUE;  // R holds interrupts back here: not a request to stop
    CHECK(!mivela::binding::interrupt_requested());
    R_interrupts_suspended = FALSE;
    R_interrupts_pending = 0;
}
