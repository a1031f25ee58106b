#include "failing_altrep.h"

#include <R_ext/Altrep.h>

namespace mivela_test {

namespace {

[[noreturn]] void fail() { Rf_error("%s", failing_altrep_text); }

R_xlen_t stored_length(SEXP x) { return static_cast<R_xlen_t>(REAL(R_altrep_data1(x))[0]); }
void* no_dataptr(SEXP, Rboolean) { fail(); }
int no_int(SEXP, R_xlen_t) { fail(); }
double no_double(SEXP, R_xlen_t) { fail(); }
SEXP no_string(SEXP, R_xlen_t) { fail(); }

// Regions are read through Elt when a class has no data pointer to offer, so Elt and Dataptr
// cover every access.
R_altrep_class_t with_common_methods(R_altrep_class_t cls) {
    R_set_altrep_Length_method(cls, stored_length);
    R_set_altvec_Dataptr_method(cls, no_dataptr);
    return cls;
}

// R keeps a class for the life of the process: each is made once.
R_altrep_class_t class_for(SEXPTYPE type) {
    static R_altrep_class_t logicals, integers, doubles, strings;
    static bool made = false;
    if (!made) {
        DllInfo* dll = R_getEmbeddingDllInfo();
        logicals = with_common_methods(R_make_altlogical_class("failing_lgl", "mivela_test", dll));
        R_set_altlogical_Elt_method(logicals, no_int);
        integers = with_common_methods(R_make_altinteger_class("failing_int", "mivela_test", dll));
        R_set_altinteger_Elt_method(integers, no_int);
        doubles = with_common_methods(R_make_altreal_class("failing_dbl", "mivela_test", dll));
        R_set_altreal_Elt_method(doubles, no_double);
        strings = with_common_methods(R_make_altstring_class("failing_chr", "mivela_test", dll));
        R_set_altstring_Elt_method(strings, no_string);
        made = true;
    }
    switch (type) {
        case LGLSXP: return logicals;
        case INTSXP: return integers;
        case REALSXP: return doubles;
        default: return strings;
    }
}

}  // namespace

SEXP failing_altrep(SEXPTYPE type, R_xlen_t length) {
    SEXP data = Rf_protect(Rf_ScalarReal(static_cast<double>(length)));
    SEXP vector = R_new_altrep(class_for(type), data, R_NilValue);
    Rf_unprotect(1);
    return vector;
}

}  // namespace mivela_test
