#include "binding/routines/package_routines.h"

#include "binding/frame/frame.h"
#include "binding/r_values/convert.h"
#include "binding/routines/model_file_routines.h"
#include "binding/routines/predict_routines.h"
#include "binding/routines/session_routines.h"

namespace mivela::binding {

namespace {

// The arity is the routine's own: a table entry whose argument names do not match it does not
// compile.
template <typename... Args, typename... Names>
PackageRoutine entry(const char* name, SEXP (*routine)(Args...), Names... arg_names) {
    static_assert(sizeof...(Args) == sizeof...(Names), "name each argument of the routine");
    // Through void(*)(), the one function type that converts without a warning.
    return {name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(routine)), {arg_names...}};
}

}  // namespace

// One line per routine: its name, which is its C++ function's, then its arguments.
#define MIVELA_ROUTINE(function, ...) entry(#function, function, ##__VA_ARGS__)

const std::vector<PackageRoutine>& package_routines() {
    static const std::vector<PackageRoutine> routines{
        // predict() and the descriptions as data (predict_routines.cpp).
        MIVELA_ROUTINE(mivela_predict, "self", "inputs", "dims", "outputs", "reverse_axes", "na_string", "integer64", "run"),
        MIVELA_ROUTINE(mivela_tensor_table, "self"),
        MIVELA_ROUTINE(mivela_tensor_type, "info"),
        // Sessions with options, that travel (session_routines.cpp).
        MIVELA_ROUTINE(mivela_session_create, "record", "default_threads", "external_folder", "profile_prefix",
                       "optimized_file"),
        MIVELA_ROUTINE(mivela_session_restore, "self", "default_threads", "cache_capacity"),
        MIVELA_ROUTINE(mivela_session_close, "self"),
        MIVELA_ROUTINE(mivela_session_state, "self"),
        MIVELA_ROUTINE(mivela_session_record, "self"),
        MIVELA_ROUTINE(mivela_session_settings, "self"),
        MIVELA_ROUTINE(mivela_session_file, "self"),
        MIVELA_ROUTINE(mivela_session_file_stamp, "self"),
        MIVELA_ROUTINE(mivela_session_unloaded, "record"),
        MIVELA_ROUTINE(mivela_session_cache, "release"),
        MIVELA_ROUTINE(mivela_session_key, "self"),
        MIVELA_ROUTINE(mivela_session_cached, "key", "options", "default_threads"),
        MIVELA_ROUTINE(mivela_model_metadata, "self"),
        MIVELA_ROUTINE(mivela_thread_limit),
        MIVELA_ROUTINE(mivela_sha256, "bytes"),
        MIVELA_ROUTINE(mivela_file_stamp, "file"),
        MIVELA_ROUTINE(mivela_providers),
        MIVELA_ROUTINE(mivela_provider_names),
        MIVELA_ROUTINE(mivela_path_like_options, "keys", "values"),
        MIVELA_ROUTINE(mivela_config_keys),
        MIVELA_ROUTINE(mivela_session_end_profiling, "self"),
        // What the model's own bytes say (model_file_routines.cpp).
        MIVELA_ROUTINE(mivela_external_locations, "bytes", "file"),
        MIVELA_ROUTINE(mivela_read_external_files, "folder", "locations", "read"),
        MIVELA_ROUTINE(mivela_dimension_symbols, "bytes"),
        MIVELA_ROUTINE(mivela_classifier_outputs, "bytes"),
        MIVELA_ROUTINE(mivela_model_file_facts, "bytes"),
        // This table, for R's tests and the reliability scripts.
        MIVELA_ROUTINE(mivela_routine_table),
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
