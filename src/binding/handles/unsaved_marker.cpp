#include "binding/handles/unsaved_marker.h"

#include <R_ext/Altrep.h>

namespace mivela::binding {

namespace {

R_altrep_class_t marker_class;
int no_elements[1] = {0};

R_xlen_t marker_length(SEXP) { return 0; }
void* marker_data(SEXP, Rboolean) { return no_elements; }
const void* marker_data_or_null(SEXP) { return no_elements; }
Rboolean marker_inspect(SEXP, int, int, int, void (*)(SEXP, int, int, int)) {
    Rprintf("mivela unsaved marker\n");
    return TRUE;
}

// Called by R's serialize() on R's own stack, with no C++ object alive here: the R error that
// mivela:::refuse_saving() raises unwinds through R's frames only.
SEXP marker_state(SEXP) {
    SEXP name = Rf_protect(Rf_mkString("mivela"));
    SEXP space = Rf_protect(R_FindNamespace(name));
    SEXP call = Rf_protect(Rf_lang1(Rf_install("refuse_saving")));
    Rf_eval(call, space);
    Rf_unprotect(3);
    return R_NilValue;  // not reached: refuse_saving() always raises
}

}  // namespace

void register_unsaved_marker(DllInfo* library) {
    marker_class = R_make_altinteger_class("unsaved_marker", "mivela", library);
    R_set_altrep_Length_method(marker_class, marker_length);
    R_set_altvec_Dataptr_method(marker_class, marker_data);
    R_set_altvec_Dataptr_or_null_method(marker_class, marker_data_or_null);
    R_set_altrep_Inspect_method(marker_class, marker_inspect);
    R_set_altrep_Serialized_state_method(marker_class, marker_state);
}

SEXP unsaved_marker() {
    static SEXP marker = nullptr;
    if (marker == nullptr) {
        SEXP made = R_new_altrep(marker_class, R_NilValue, R_NilValue);
        R_PreserveObject(made);
        marker = made;
    }
    return marker;
}

}  // namespace mivela::binding
