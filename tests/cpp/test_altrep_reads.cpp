// R values whose reading runs R code: ALTREP vectors compute or fetch their data on access,
// which may allocate or raise. Such an error must end the call like any R error: after the
// call's C++ frames are gone, with nothing left registered or allocated.
#include <functional>
#include <string>

#include "binding/r_access/protection.h"
#include "binding/r_access/r_headers.h"
#include "binding/r_access/unwind.h"
#include "binding/r_values/binding_error.h"
#include "binding/r_values/r_strings.h"
#include "check.h"
#include "failing_altrep.h"
#include "lib/inputs/inputs.h"
#include "r_session.h"

using mivela::binding::ProtectionRegistry;

namespace {

std::size_t live_registrations() { return ProtectionRegistry::instance().live_count(); }

void define(const char* name, SEXP value) {
    Rf_protect(value);
    Rf_defineVar(Rf_install(name), value, R_GlobalEnv);
    Rf_unprotect(1);
}

double vcells_in_use() { return REAL(mivela_test::eval_r("gc()[2, 1]"))[0]; }

// How `read` ended. An R error that jumps over it is stopped by R_ToplevelExec, so that a
// reader that reads without protection fails the test rather than leaving it.
std::string outcome_of(const std::function<void()>& read) {
    struct Run {
        const std::function<void()>* read;
        const char* outcome;
    } run{&read, "returned"};
    Rboolean finished = R_ToplevelExec(
        [](void* data) {
            auto* run = static_cast<Run*>(data);
            try {
                (*run->read)();
            } catch (const mivela::binding::RUnwind&) {
                run->outcome = "RUnwind";
            } catch (...) {
                run->outcome = "another exception";
            }
        },
        &run);
    return finished ? run.outcome : "R's error escaped";
}

// A double vector whose dim attribute is `dim`, set without R's checks, which would read it.
SEXP with_dim_attribute(SEXP dim) {
    Rf_protect(dim);
    SEXP numbers = Rf_protect(Rf_allocVector(REALSXP, 6));
    SET_ATTRIB(numbers, Rf_cons(dim, R_NilValue));
    SET_TAG(ATTRIB(numbers), R_DimSymbol);
    Rf_unprotect(2);
    return numbers;
}

}  // namespace

TEST_CASE("an argument whose ALTREP methods raise fails its call with R's error and keeps nothing") {
    define("failing_int", mivela_test::failing_altrep(INTSXP, 3));
    define("failing_chr", mivela_test::failing_altrep(STRSXP, 1));
    define("failing_lgl", mivela_test::failing_altrep(LGLSXP, 1));
    define("failing_dbl", mivela_test::failing_altrep(REALSXP, 1));
    // Each call also carries a fresh 8 MB vector, which a call that kept its arguments would keep.
    const char* const calls[] = {
        ".Call('wrap__TensorInfo__new', 'x', failing_int, numeric(1e6), PACKAGE = '(embedding)')",  // the shape
        ".Call('wrap__TensorInfo__new', failing_chr, 1L, numeric(1e6), PACKAGE = '(embedding)')",   // a text
        ".Call('wrap__TensorInfo__new', failing_dbl, 1L, numeric(1e6), PACKAGE = '(embedding)')",   // NA check
        ".Call('wrap__make_mivela_wrappers', failing_lgl, numeric(1e6), PACKAGE = '(embedding)')",
        ".Call('wrap__RSession__from_path', failing_chr, PACKAGE = '(embedding)')",
    };
    for (const char* call : calls) {
        std::size_t registered = live_registrations();
        double in_use = vcells_in_use();
        mivela_test::eval_r(std::string("for (i in 1:10) try(") + call + ", silent = TRUE)");
        CHECK_EQ(live_registrations(), registered);
        CHECK(vcells_in_use() < in_use + 1e6);
        CHECK_EQ(mivela_test::r_error_text(call), std::string(mivela_test::failing_altrep_text));
    }
    SEXP name = mivela_test::eval_r(
        ".Call('wrap__TensorInfo__get_name', .Call('wrap__TensorInfo__new', 'x', 1L, 't', PACKAGE = '(embedding)'),"
        " PACKAGE = '(embedding)')");
    CHECK(TYPEOF(name) == STRSXP && std::string(R_CHAR(STRING_ELT(name, 0))) == "x");
    mivela_test::eval_r("rm(failing_int, failing_chr, failing_lgl, failing_dbl)");
}

TEST_CASE("a compact integer sequence is read without being expanded") {
    // Expanded, the sequence would need 20 MB of R's heap more than the limit set here.
    std::size_t registered = live_registrations();
    std::string text = mivela_test::r_error_text(
        "limit <- gc()[2, 4] + 20; mem.maxVSize(limit); long_length <- (limit + 20) * 2^18;"
        " long_shape <- .Call('wrap__TensorInfo__new', 'x', seq_len(long_length), 't', PACKAGE = '(embedding)')");
    mivela_test::eval_r("mem.maxVSize(Inf)");
    CHECK_EQ(text, std::string());
    CHECK_EQ(live_registrations(), registered);
    SEXP last = mivela_test::eval_r(
        "tail(.Call('wrap__TensorInfo__get_shape', long_shape, PACKAGE = '(embedding)'), 1) == long_length");
    CHECK(TYPEOF(last) == LGLSXP && LOGICAL(last)[0] == TRUE);
    mivela_test::eval_r("rm(long_shape, long_length, limit); invisible(gc())");
}

TEST_CASE("the readers behind run and the error texts turn an ALTREP method's error into RUnwind") {
    using mivela_test::failing_altrep;
    SEXP strings = Rf_protect(failing_altrep(STRSXP, 3));
    SEXP numbers = Rf_protect(failing_altrep(REALSXP, 3));
    SEXP dimensioned = Rf_protect(with_dim_attribute(failing_altrep(INTSXP, 2)));
    struct Case {
        const char* reader;
        std::function<void()> read;
    };
    const Case cases[] = {
        {"list names and string elements", [&] { mivela::binding::utf8_texts(strings); }},
        {"numeric elements", [&] { mivela::float_array_from(numbers); }},
        {"dim attributes", [&] { mivela::float_array_from(dimensioned); }},
        {"rendered values", [&] { mivela::binding::render_r_value(strings); }},
    };
    for (const Case& c : cases) {
        std::size_t registered = live_registrations();
        CHECK_EQ(outcome_of(c.read) + " from " + c.reader, std::string("RUnwind from ") + c.reader);
        CHECK_EQ(live_registrations(), registered);
    }
    Rf_unprotect(3);
}
