/*
 * Parses R code and evaluates its expressions in turn, keeping the last value and stopping at the
 * first error.
 */
#include "r_session.h"

#include <R_ext/Parse.h>

#include "check.h"

namespace mivela_test {

SEXP eval_r(const std::string& code) {
    SEXP text = Rf_protect(Rf_mkString(code.c_str()));
    ParseStatus status;
    SEXP expressions = Rf_protect(R_ParseVector(text, -1, &status, R_NilValue));
    if (status != PARSE_OK) {
        Rf_unprotect(2);
        record_failure(__FILE__, __LINE__, "cannot parse: " + code);
        return R_NilValue;
    }
    SEXP result = R_NilValue;
    for (R_xlen_t i = 0; i < Rf_xlength(expressions); ++i) {
        int error = 0;
        // R_tryEval stops an R error here and sets the flag, so no jump crosses the C++ frames.
        result = R_tryEval(VECTOR_ELT(expressions, i), R_GlobalEnv, &error);
        if (error) {
            Rf_unprotect(2);
            record_failure(__FILE__, __LINE__, "R error in: " + code);
            return R_NilValue;
        }
    }
    // The result leaves unprotected: a caller must protect it before R allocates again.
    Rf_unprotect(2);
    return result;
}

std::string r_error_text(const std::string& code) {
    // The trailing '' is the block's value when nothing is raised; code that does not parse ends
    // as "<no text>".
    SEXP message = eval_r("tryCatch({" + code + "; ''}, error = conditionMessage)");
    return TYPEOF(message) == STRSXP && Rf_xlength(message) == 1 ? R_CHAR(STRING_ELT(message, 0)) : "<no text>";
}

}  // namespace mivela_test
