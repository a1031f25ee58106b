// The routine frame's bookkeeping: registrations released on every path, finalizers run once,
// R's own errors reported without leaving the library unusable.
#include <string>

#include "binding/handles/handles.h"
#include "binding/r_access/protection.h"
#include "binding/r_access/unwind.h"
#include "check.h"
#include "r_session.h"
#include "runtime/fault.h"

using mivela::binding::ClassId;
using mivela::binding::ProtectionRegistry;

namespace {

// The tests compare this count before and after a call rather than with zero, since the session
// may already hold registrations that have nothing to do with the call.
std::size_t live_registrations() { return ProtectionRegistry::instance().live_count(); }

const char* const new_info = ".Call('wrap__TensorInfo__new', 'x', 1:3, 'Float32', PACKAGE = '(embedding)')";

}  // namespace

TEST_CASE("failing calls leave the registry as they found it") {
    // `info` is a live TensorInfo handle, so the RSession call in the list fails over its class
    // and not over an empty pointer.
    mivela_test::eval_r(std::string("info <- ") + new_info);
    const char* const failing_calls[] = {
        ".Call('wrap__TensorInfo__new', 1, 1L, 'a', PACKAGE = '(embedding)')",          // not text
        ".Call('wrap__TensorInfo__new', 'x', c(1, 2), 'a', PACKAGE = '(embedding)')",   // not integer
        ".Call('wrap__TensorInfo__new', 'x', 1L, NA, PACKAGE = '(embedding)')",         // NA, after two conversions
        ".Call('wrap__RSession__run', info, 1L, PACKAGE = '(embedding)')",              // wrong handle class
        ".Call('wrap__TensorInfo__get_name', new('externalptr'), PACKAGE = '(embedding)')",  // null handle
        ".Call('wrap__make_mivela_wrappers', TRUE, character(), PACKAGE = '(embedding)')",
    };
    for (const char* call : failing_calls) {
        std::size_t before = live_registrations();
        // A thousand rounds turn a leak of one registration per failure into a difference of 1000.
        // `try` keeps the R loop going after each error.
        mivela_test::eval_r(std::string("for (i in 1:1000) try(") + call + ", silent = TRUE)");
        CHECK_EQ(live_registrations(), before);
        // `try` would also hide a call that succeeds, so one more call outside the loop confirms
        // that this expression really does fail.
        CHECK(!mivela_test::r_error_text(call).empty());
    }
}

TEST_CASE("successful calls release their arguments and results") {
    // The last handle stays reachable through the R variable `x`. That is an ordinary R reference,
    // not a registration, so the count must still come back to its starting value.
    std::size_t before = live_registrations();
    mivela_test::eval_r(std::string("for (i in 1:200) { x <- ") + new_info +
                        "; .Call('wrap__TensorInfo__get_name', x, PACKAGE = '(embedding)'); .Call('wrap__TensorInfo__get_shape', x, PACKAGE = '(embedding)');"
                        " .Call('wrap__get_mivela_metadata', PACKAGE = '(embedding)') }");
    CHECK_EQ(live_registrations(), before);
}

TEST_CASE("registration is counted per value") {
    // The value stays on R's own protect stack throughout, so it outlives the moments when its
    // registrations drop to zero and can be added again.
    SEXP value = Rf_protect(Rf_allocVector(INTSXP, 1));
    auto& registry = ProtectionRegistry::instance();
    std::size_t before = registry.live_count();
    registry.add(value);
    registry.add(value);
    registry.release(value);
    // Two adds and one release must leave the value registered: the first release may not undo
    // both adds.
    CHECK_EQ(registry.live_count(), before + 1);
    registry.release(value);
    CHECK_EQ(registry.live_count(), before);
    registry.add(value);  // protected again after dropping to zero
    CHECK_EQ(registry.live_count(), before + 1);
    registry.release(value);
    Rf_unprotect(1);
}

TEST_CASE("an unreachable handle is finalized exactly once at garbage collection") {
    // Handles dropped by earlier tests are collected first. Otherwise their finalizers could run
    // between the two readings and shift the counts.
    mivela_test::eval_r("invisible(gc())");
    std::size_t live = mivela::binding::live_handle_count(ClassId::TensorInfo);
    std::size_t destroyed = mivela::binding::destroyed_handle_count(ClassId::TensorInfo);
    // R does not duplicate external pointers, so `copy` and `dropped[[1]]` are the same handle:
    // the live count rises by 5, not 6.
    mivela_test::eval_r(std::string("dropped <- lapply(1:5, function(i) ") + new_info + "); copy <- dropped[[1]]");
    CHECK_EQ(mivela::binding::live_handle_count(ClassId::TensorInfo), live + 5);
    mivela_test::eval_r("rm(dropped); invisible(gc())");
    CHECK_EQ(mivela::binding::live_handle_count(ClassId::TensorInfo), live + 1);  // `copy` still reaches one
    mivela_test::eval_r("rm(copy); invisible(gc()); invisible(gc())");
    CHECK_EQ(mivela::binding::live_handle_count(ClassId::TensorInfo), live);
    // Two more collections have passed since `copy` was removed; a finalizer that ran again would
    // push this above 5.
    CHECK_EQ(mivela::binding::destroyed_handle_count(ClassId::TensorInfo), destroyed + 5);
}

TEST_CASE("R's allocation error is the call's error and the library stays usable") {
    // The shape lives in C++ memory; reading it back needs 120 MB of R's heap, over the limit.
    mivela_test::eval_r("big <- .Call('wrap__TensorInfo__new', 'x', seq_len(3e7), 't', PACKAGE = '(embedding)');"
                        "invisible(gc()); invisible(gc())");
    std::size_t before = live_registrations();
    // mem.maxVSize counts in megabytes. The 20 added leave room for the small allocations of
    // evaluating the call, but not for a 120 MB vector.
    std::string text = mivela_test::r_error_text(
        "mem.maxVSize(gc()[2, 4] + 20); .Call('wrap__TensorInfo__get_shape', big, PACKAGE = '(embedding)')");
    // The limit holds for the whole R session, so it is lifted before the checks; left in place,
    // it would make later allocations fail too.
    mivela_test::eval_r("mem.maxVSize(Inf)");
    CHECK_EQ(text, std::string("vector memory exhausted (limit reached?)"));
    CHECK_EQ(live_registrations(), before);
    // The same handle is read again: the failed call must have left its C++ shape intact.
    SEXP shape = mivela_test::eval_r(".Call('wrap__TensorInfo__get_shape', big, PACKAGE = '(embedding)')");
    CHECK_EQ(Rf_xlength(shape), 30000000);
    mivela_test::eval_r("rm(big); invisible(gc())");
}

TEST_CASE("an R error while setting an attribute becomes \"R has thrown an error.\"") {
    SEXP list = Rf_protect(Rf_allocVector(VECSXP, 1));
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, 3));  // wrong length: R refuses it
    std::string message;
    try {
        // R reports the bad length by a jump of its own. It has to arrive here as a C++ exception,
        // so that the Rf_unprotect below still runs and R's protect stack stays balanced.
        mivela::binding::set_attribute(list, R_NamesSymbol, names);
    } catch (const mivela::InternalFault& fault) {
        message = fault.what();
    }
    Rf_unprotect(2);
    CHECK_EQ(message, std::string("R has thrown an error."));
}

TEST_CASE("a handle carries its tag text and class") {
    struct Case {
        const char* make;
        const char* tag;
        const char* class_name;
    };
    SEXP handle = mivela_test::eval_r(new_info);
    // Nothing in R refers to the new handle, so it is protected by hand while the attribute and
    // tag lookups run.
    Rf_protect(handle);
    SEXP tag = R_ExternalPtrTag(handle);
    CHECK(TYPEOF(tag) == STRSXP && Rf_xlength(tag) == 1);
    CHECK_EQ(std::string(R_CHAR(STRING_ELT(tag, 0))), std::string("mivela::TensorInfo"));
    SEXP class_attribute = Rf_getAttrib(handle, R_ClassSymbol);
    CHECK(Rf_xlength(class_attribute) == 1);
    CHECK_EQ(std::string(R_CHAR(STRING_ELT(class_attribute, 0))), std::string("TensorInfo"));
    // The pointer's protected slot is empty: the handle keeps no other R object alive.
    CHECK(R_ExternalPtrProtected(handle) == R_NilValue);
    Rf_unprotect(1);
}
