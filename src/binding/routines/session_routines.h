// The package's own routines for sessions made by onnx_session(): making them, rebuilding a
// copy that arrived empty, closing, the session cache, and what a session says about itself;
// and what chunked scoring sends to workers: a session not loaded yet, its file's stamps, the
// key of a model and the session a worker's cache holds under it.
// Registered by package_routines.cpp; R reaches them through R/session.R and its neighbours.
#pragma once

#include "binding/r_access/r_headers.h"

extern "C" {
// `optimized_file`: NULL, or the file the runtime writes the optimized model to and the name it
// takes once R has renamed it.
SEXP mivela_session_create(SEXP record, SEXP default_threads, SEXP external_folder, SEXP profile_prefix,
                           SEXP optimized_file);
SEXP mivela_session_restore(SEXP self, SEXP default_threads, SEXP cache_capacity);
SEXP mivela_session_close(SEXP self);
SEXP mivela_session_state(SEXP self);
SEXP mivela_session_record(SEXP self);
SEXP mivela_session_settings(SEXP self);
SEXP mivela_session_file(SEXP self);
SEXP mivela_session_file_stamp(SEXP self);
SEXP mivela_session_unloaded(SEXP record);
SEXP mivela_session_cache(SEXP release);
SEXP mivela_model_metadata(SEXP self);
SEXP mivela_thread_limit();
// Providers: those the loaded runtime has, those that can be asked for, and which of the given
// options name paths (they never travel).
SEXP mivela_providers();
SEXP mivela_provider_names();
SEXP mivela_path_like_options(SEXP keys, SEXP values);
// The configuration keys a session may be given.
SEXP mivela_config_keys();
// Ends the profiling of a session made with a profile prefix: list(file, ended_before), the
// profile file's path (NA when the session never profiled here) and whether an earlier call
// had ended it.
SEXP mivela_session_end_profiling(SEXP self);
SEXP mivela_sha256(SEXP bytes);
// The stamp by which the session cache tells a model file changed (file_stamp.h); NA when the
// file cannot be read. For measuring what it costs.
SEXP mivela_file_stamp(SEXP file);
SEXP mivela_session_key(SEXP self);
SEXP mivela_session_cached(SEXP key, SEXP options, SEXP default_threads);
}
