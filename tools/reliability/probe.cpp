// Figures from inside the loaded mivela library, for the reliability targets: how many values
// the ProtectionRegistry keeps alive and how many handles of each class are live. Also makes
// R values that R code cannot make, for the targets to pass in.
//
// The library exports no entry point for this; its C++ functions are visible symbols of the
// shared object, so they are looked up with dlsym in the very copy R has loaded (plain or
// sanitized build alike). If the symbols ever become hidden, the lookup fails with a clear error.
#include <dlfcn.h>

#include <string>

#include "binding/handles/handles.h"
#include "binding/r_access/protection.h"
#include "binding/r_access/r_headers.h"

namespace {

using mivela::binding::ClassId;
using mivela::binding::ProtectionRegistry;

struct LibraryCounters {
    ProtectionRegistry& (*registry)() = nullptr;
    std::size_t (*live_handles)(ClassId) = nullptr;
};

void* symbol(void* library, const char* name) {
    void* found = dlsym(library, name);
    if (found == nullptr) Rf_error("mivela probe: symbol %s not found in the loaded library", name);
    return found;
}

LibraryCounters counters_of(const char* library_path) {
    void* library = dlopen(library_path, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) Rf_error("mivela probe: %s is not loaded", library_path);
    LibraryCounters counters;
    counters.registry = reinterpret_cast<ProtectionRegistry& (*)()>(
        symbol(library, "_ZN6mivela7binding18ProtectionRegistry8instanceEv"));
    counters.live_handles = reinterpret_cast<std::size_t (*)(ClassId)>(
        symbol(library, "_ZN6mivela7binding17live_handle_countENS0_7ClassIdE"));
    dlclose(library);  // only drops the reference NOLOAD took
    return counters;
}

}  // namespace

// c(registry = , sessions = , tensor_infos = , tensors = ) for the library loaded from `path`.
extern "C" SEXP mivela_probe_counts(SEXP path) {
    if (TYPEOF(path) != STRSXP || Rf_xlength(path) != 1) Rf_error("mivela probe: path must be one string");
    LibraryCounters counters = counters_of(R_CHAR(STRING_ELT(path, 0)));
    double values[] = {static_cast<double>(counters.registry().live_count()),
                       static_cast<double>(counters.live_handles(ClassId::RSession)),
                       static_cast<double>(counters.live_handles(ClassId::TensorInfo)),
                       static_cast<double>(counters.live_handles(ClassId::Tensor))};
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, 4));
    for (int i = 0; i < 4; ++i) REAL(result)[i] = values[i];
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, 4));
    SET_STRING_ELT(names, 0, Rf_mkChar("registry"));
    SET_STRING_ELT(names, 1, Rf_mkChar("sessions"));
    SET_STRING_ELT(names, 2, Rf_mkChar("tensor_infos"));
    SET_STRING_ELT(names, 3, Rf_mkChar("tensors"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    Rf_unprotect(2);
    return result;
}

// A copy of `x` with the attribute `name` set to `value` as it is, past the checks of `attr<-`
// (which refuse, say, a dim that does not fit the length or is not made of integers): values
// that unserialize() or C code can still hand the library.
extern "C" SEXP mivela_probe_with_raw_attribute(SEXP x, SEXP name, SEXP value) {
    if (TYPEOF(name) != STRSXP || Rf_xlength(name) != 1) Rf_error("mivela probe: name must be one string");
    SEXP copy = Rf_protect(Rf_shallow_duplicate(x));
    SEXP cell = Rf_protect(Rf_cons(value, ATTRIB(copy)));
    SET_TAG(cell, Rf_installChar(STRING_ELT(name, 0)));
    SET_ATTRIB(copy, cell);
    Rf_unprotect(2);
    return copy;
}
