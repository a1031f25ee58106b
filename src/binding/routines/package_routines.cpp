/*
 * Holds the fixed table that ties the name of each listed routine to its function pointer and
 * argument count. entry() turns a typed function into the untyped pointer that R's registration
 * takes, and package_routines() hands out the finished table.
 */
#include "binding/routines/package_routines.h"

#include "binding/routines/body_scan_routines.h"
#include "binding/routines/model_file_routines.h"
#include "binding/routines/predict_routines.h"
#include "binding/routines/session_routines.h"
#include "binding/routines/text_routines.h"

namespace mivela::binding {

namespace {

// The cast drops the signature, so the compiler does not compare `arg_count` with the function:
// mivela_predict takes eight SEXP arguments and is therefore entered with 8. Change the two
// together. `name` is kept as a pointer and not copied, so it must outlive the table, as the
// string literals below do.
template <typename Routine>
PackageRoutine entry(const char* name, Routine* routine, int arg_count) {
    // Through void(*)(), the one function type that converts without a warning.
    return {name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(routine)), arg_count};
}

}  // namespace

// The table is a local static: the first call builds it, under the language's guarantee that this
// happens once even with several threads, and later calls get the same object. Each name is
// spelled like the function beside it, and the order is that of the lines below.
const std::vector<PackageRoutine>& package_routines() {
    static const std::vector<PackageRoutine> routines{
        // predict() and the descriptions as data
        entry("mivela_predict", mivela_predict, 8),
        entry("mivela_tensor_table", mivela_tensor_table, 1),
        entry("mivela_tensor_type", mivela_tensor_type, 1),
        // Sessions with options, that travel (session_routines.cpp).
        entry("mivela_session_create", mivela_session_create, 5),
        entry("mivela_session_restore", mivela_session_restore, 3),
        entry("mivela_session_close", mivela_session_close, 1),
        entry("mivela_session_state", mivela_session_state, 1),
        entry("mivela_session_record", mivela_session_record, 1),
        entry("mivela_session_settings", mivela_session_settings, 1),
        entry("mivela_session_file", mivela_session_file, 1),
        entry("mivela_session_file_stamp", mivela_session_file_stamp, 1),
        entry("mivela_session_unloaded", mivela_session_unloaded, 1),
        entry("mivela_session_cache", mivela_session_cache, 1),
        entry("mivela_session_key", mivela_session_key, 1),
        entry("mivela_session_cached", mivela_session_cached, 3),
        entry("mivela_model_metadata", mivela_model_metadata, 1),
        entry("mivela_thread_limit", mivela_thread_limit, 0),
        entry("mivela_sha256", mivela_sha256, 1),
        entry("mivela_file_stamp", mivela_file_stamp, 1),
        entry("mivela_providers", mivela_providers, 0),
        entry("mivela_provider_names", mivela_provider_names, 0),
        entry("mivela_path_like_options", mivela_path_like_options, 2),
        entry("mivela_config_keys", mivela_config_keys, 0),
        entry("mivela_session_end_profiling", mivela_session_end_profiling, 1),
        // What the model's own bytes say (model_file_routines.cpp).
        entry("mivela_external_locations", mivela_external_locations, 2),
        entry("mivela_read_external_files", mivela_read_external_files, 3),
        entry("mivela_dimension_symbols", mivela_dimension_symbols, 1),
        entry("mivela_classifier_outputs", mivela_classifier_outputs, 1),
        entry("mivela_model_file_facts", mivela_model_file_facts, 1),
        // Numbers as the HTTP API writes them (text_routines.cpp).
        entry("mivela_number_texts", mivela_number_texts, 2),
        entry("mivela_json_rows", mivela_json_rows, 3),
        entry("mivela_json_numbers", mivela_json_numbers, 4),
        // What a body holds, before it is parsed (body_scan_routines.cpp).
        entry("mivela_body_scan", mivela_body_scan, 1),
    };
    // The reference stays valid between calls, so a caller may keep pointers into the table
    // without copying it.
    return routines;
}

}  // namespace mivela::binding
