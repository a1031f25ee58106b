#include "binding/routines/package_routines.h"

#include "binding/frame/frame.h"
#include "binding/r_values/convert.h"

namespace mivela::binding {

namespace {

template <typename... Names>
PackageRoutine entry(const char* name, RoutineType<sizeof...(Names)>* routine, Names... arg_names) {
    // Through void(*)(), the one function type that converts without a warning.
    return {name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(routine)), {arg_names...}};
}

}  // namespace

const std::vector<PackageRoutine>& package_routines() {
    static const std::vector<PackageRoutine> routines{
#define MIVELA_ROUTINE(function, ...) entry(#function, function, ##__VA_ARGS__),
#include "binding/routines/routine_table.h"
#undef MIVELA_ROUTINE
    };
    return routines;
}

}  // namespace mivela::binding

SEXP mivela_routine_table() {
    using namespace mivela::binding;
    return run_package_routine("mivela_routine_table", {}, [&] {
        std::vector<std::string> names;
        std::vector<Protected> args;
        for (const PackageRoutine& routine : package_routines()) {
            names.emplace_back(routine.name);
            args.push_back(texts_result({routine.arg_names.begin(), routine.arg_names.end()}));
        }
        return named_list_result({texts_result(names), list_result(args)}, {"name", "args"});
    });
}
