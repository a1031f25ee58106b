// The record that a session made by onnx_session() keeps in its handle's protected value: the
// model (its bytes, or only its file), the options as the caller chose them, and whether the
// session was closed. R serializes it with the handle, so a copy that arrives empty in another
// process can be rebuilt from it. R builds it (R/session.R); this reads it back, trusting
// nothing about its form.
//
//   list(model = <raw> or NULL, file = <text> or NA, hash = <SHA-256 hex> or NA, size = <number>,
//        options = list(threads, optimization, arena, memory_pattern, inter_op_threads,
//                       execution_mode, dimensions, providers, log_level, log_id, spinning, config),
//        closed = <logical>)
//
// `file` is an absolute path; a record without bytes states no hash (it could vouch only for a
// file that may change after it is checked). The last five options are optional (records made
// before them lack them). Nothing in a record names a path the runtime writes to or reads from:
// profiling and the optimized model's file are given to the process that makes the session and
// stay there, and a provider's option that names a path is refused.
#pragma once

#include "binding/r_access/protection.h"
#include "binding/r_access/r_headers.h"
#include "lib/loading/session_source.h"
#include "lib/settings/session_settings.h"

namespace mivela::binding {

struct SessionRecord {
    ModelSource source;  // its bytes point into the record's raw vector
    std::string stated_hash;  // what the record says the bytes' SHA-256 is; a hint, see below
    SessionSettings settings;
    bool closed = false;
};

// Throws std::invalid_argument naming what is wrong. A record that leaves the thread count to
// the process gives settings with `threads_by_default` set (see resolve_defaults()); the record
// must outlive the result.
SessionRecord read_session_record(SEXP record);

// Computes the SHA-256 of the record's bytes (the source's hash, which keys the session cache)
// and checks it against the hash the record states, when it states one. Throws
// std::invalid_argument when they differ: the record was changed since it was made.
void verify_record_bytes(SessionRecord& record);

// Checks the source's hash, once computed, against the hash the record states, as
// verify_record_bytes() does.
void check_record_hash(const SessionRecord& record);

// The options of a record (its `options` field), read as read_session_record() reads them.
SessionSettings read_record_settings(SEXP options);

// What the process that makes a session chose for the settings a record leaves to it (R's
// session_defaults()): threads, spinning, and what they were chosen from.
struct ChosenDefaults {
    int threads = 1;
    bool spinning = false;
    std::string from;
};

// The threads and spinning of settings that leave them to the process.
void resolve_defaults(SessionSettings& settings, const ChosenDefaults& chosen);

// list(threads = <count>, spinning = TRUE/FALSE, from = <text>) from R; throws
// std::invalid_argument for anything else.
ChosenDefaults as_chosen_defaults(SEXP value);

// Whether `value` has the record's form at all (a list naming its fields).
bool looks_like_session_record(SEXP value);

// A copy of `record` marked closed, without the model's bytes: the model is released, and a
// copy of the session that arrives elsewhere is not rebuilt. Its `file` becomes `file`, the file
// this process loaded the model from (NA when empty): a file the record named beside its bytes
// was not read here.
Protected closed_session_record(SEXP record, const std::string& file);

// Sets the `hash` of a record this process made (read_session_record() accepted it).
void set_record_hash(SEXP record, const std::string& hash);

// The record of a from_path session that was closed: it knows only the file.
Protected closed_path_record(const std::string& file);

// A thread count given from R: a whole number of at least 1 (integer or double).
int as_thread_count(SEXP value);

}  // namespace mivela::binding
