// The package's own routines for sessions made by onnx_session(): making them, rebuilding a
// copy that arrived empty, closing, the session cache, and what a session says about itself;
// and what chunked scoring sends to workers: a session not loaded yet, its file's stamps, the
// key of a model and the session a worker's cache holds under it.
// Registered by package_routines.cpp; R reaches them through R/session.R and its neighbours.
#pragma once

#include "binding/r_headers.h"

extern "C" {
SEXP mivela_session_create(SEXP record, SEXP default_threads, SEXP external_folder);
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
SEXP mivela_sha256(SEXP bytes);
SEXP mivela_session_key(SEXP self);
SEXP mivela_session_cached(SEXP key, SEXP options, SEXP default_threads);
}
