// The package's own .Call routines: the R code of the package calls them beside the module's
// routines, always through call_native() (R/utils.R). They are registered with the module's
// routines but are not part of the module's description, so get_mivela_metadata() and the
// generated wrappers never name them; their names do not start with "wrap__". Each is declared
// by its line in routine_table.h, and returns its failure as a value (run_package_routine()).
#pragma once

#include <cstddef>
#include <tuple>
#include <utility>
#include <vector>

#include "binding/r_access/r_headers.h"

namespace mivela::binding {

namespace detail {
template <typename Indices>
struct RoutineOfArity;
template <std::size_t... I>
struct RoutineOfArity<std::index_sequence<I...>> {
    using type = SEXP(decltype((void)I, SEXP())...);
};
}  // namespace detail

// The function type SEXP(SEXP, ..., SEXP) of `arity` arguments.
template <std::size_t arity>
using RoutineType = typename detail::RoutineOfArity<std::make_index_sequence<arity>>::type;

struct PackageRoutine {
    const char* name;
    DL_FUNC routine;
    std::vector<const char*> arg_names;  // as many as the routine takes
};

// In the order of routine_table.h.
const std::vector<PackageRoutine>& package_routines();

}  // namespace mivela::binding

// Declares each routine of the table as a C function of as many SEXP arguments as it names.
#define MIVELA_ROUTINE(function, ...) \
    extern "C" mivela::binding::RoutineType<std::tuple_size_v<decltype(std::make_tuple(__VA_ARGS__))>> function;
#include "binding/routines/routine_table.h"
#undef MIVELA_ROUTINE
