// The package's own .Call routines, one line each: the name, which is its C++ function's, then
// the names of its arguments, whose count is its arity. package_routines.h reads this list to
// declare the functions, package_routines.cpp to register them; R reads it through
// mivela_routine_table. No include guard: it is read once per use, with MIVELA_ROUTINE defined.

// predict() and the descriptions R code reads as data (predict_routines.cpp).
MIVELA_ROUTINE(mivela_predict, "self", "inputs", "dims", "outputs", "reverse_axes", "na_string", "integer64", "run")
// Whether newdata's dims fit the shapes the model declares (lib/inputs/declared_shapes.h):
// list(misfit, batch, shared) for the inputs together (an onnx_tensor standing for its dims),
// TRUE or FALSE for one input, initializer or tensor of a sequence.
MIVELA_ROUTINE(mivela_input_shapes, "self", "shapes")
MIVELA_ROUTINE(mivela_shapes_fit_as_known, "self", "shapes", "batch")
MIVELA_ROUTINE(mivela_shape_fits, "self", "name", "shape")
// What predict()'s R-side checks of newdata read, as one text; NULL where they read more.
MIVELA_ROUTINE(mivela_input_key, "newdata")
MIVELA_ROUTINE(mivela_tensor_table, "self")
MIVELA_ROUTINE(mivela_tensor_type, "info")
// predict() returning the outputs named in `tensors` (texts) as onnx_tensors, not converted.
MIVELA_ROUTINE(mivela_predict_tensors, "self", "inputs", "dims", "outputs", "reverse_axes", "na_string", "integer64", "run",
               "tensors")

// onnx_tensor()s (tensor_routines.cpp): made from an R value (`element` the element type's
// name, `dims` doubles in R's order): list(tensor, warnings); list(element, dims) of one; its
// values as predict() returns an output; its values released now (close()).
MIVELA_ROUTINE(mivela_tensor_make, "value", "element", "dims", "na_string")
MIVELA_ROUTINE(mivela_tensor_facts, "tensor")
MIVELA_ROUTINE(mivela_tensor_values, "tensor", "reverse_axes", "integer64")
MIVELA_ROUTINE(mivela_tensor_close, "tensor")
// Whether R should collect dead tensors now (collected FALSE); or, once it has (TRUE), whether a
// full collection is due too.
MIVELA_ROUTINE(mivela_tensor_collection, "collected")

// Sessions made by onnx_session() (session_routines.cpp): making them, rebuilding a copy that
// arrived empty, closing, the session cache, and what a session says about itself; and what
// chunked scoring sends to workers: a session not loaded yet, its file's stamps, the key of a
// model and the session a worker's cache holds under it. `optimized_file`: NULL, or the file
// the runtime writes the optimized model to and the name it takes once R has renamed it.
MIVELA_ROUTINE(mivela_session_create, "record", "defaults", "external_folder", "profile_prefix", "optimized_file")
MIVELA_ROUTINE(mivela_session_restore, "self", "defaults", "cache_capacity")
MIVELA_ROUTINE(mivela_session_close, "self")
MIVELA_ROUTINE(mivela_session_state, "self")
// A session's $run() (the module routine's work) on the inputs of the method's `frame`, with its
// failure returned, or NULL when R must evaluate them or `self` is not live; and the raising of
// a failure's text as the module routine raises it.
MIVELA_ROUTINE(mivela_session_run, "self", "frame")
MIVELA_ROUTINE(mivela_raise_module_text, "text")
MIVELA_ROUTINE(mivela_session_record, "self")
MIVELA_ROUTINE(mivela_session_settings, "self")
MIVELA_ROUTINE(mivela_session_file, "self")
MIVELA_ROUTINE(mivela_session_file_stamp, "self")
MIVELA_ROUTINE(mivela_session_unloaded, "record")
MIVELA_ROUTINE(mivela_session_cache, "release")
MIVELA_ROUTINE(mivela_session_key, "self")
MIVELA_ROUTINE(mivela_session_cached, "key", "options", "defaults")
MIVELA_ROUTINE(mivela_model_metadata, "self")
MIVELA_ROUTINE(mivela_thread_limit)
// The cores this process may use and how many of them other work keeps busy (machine_load.h).
MIVELA_ROUTINE(mivela_machine_load)
MIVELA_ROUTINE(mivela_sha256, "bytes")
// The stamp by which the session cache tells a model file changed (file_stamp.h); NA when the
// file cannot be read. For measuring what it costs.
MIVELA_ROUTINE(mivela_file_stamp, "file")
// Providers: those the loaded runtime has, those that can be asked for, and which of the given
// options name paths (they never travel).
MIVELA_ROUTINE(mivela_providers)
MIVELA_ROUTINE(mivela_provider_names)
MIVELA_ROUTINE(mivela_path_like_options, "keys", "values")
// The configuration keys a session may be given.
MIVELA_ROUTINE(mivela_config_keys)
// Ends the profiling of a session made with a profile prefix: list(file, ended_before), the
// profile file's path (NA when the session never profiled here) and whether an earlier call
// had ended it.
MIVELA_ROUTINE(mivela_session_end_profiling, "self")

// What the model's own bytes say, for what the runtime does not tell (model_file_routines.cpp):
// the external data files a model names, and reading them from a folder; reading a model file
// (a raw vector, faster than readBin()). classifier_outputs is
// NULL for a model that is not a classifier; else list(labels (texts), numbers (doubles, or NULL
// for text labels), label_output, probability_output (NA when none), probability_maps).
MIVELA_ROUTINE(mivela_external_locations, "bytes", "file")
MIVELA_ROUTINE(mivela_read_external_files, "folder", "locations", "read")
MIVELA_ROUTINE(mivela_read_file, "file")
MIVELA_ROUTINE(mivela_dimension_symbols, "bytes")
MIVELA_ROUTINE(mivela_classifier_outputs, "bytes")
MIVELA_ROUTINE(mivela_model_file_facts, "bytes")

// Numbers as the HTTP API writes them (text_routines.cpp, for R/serve-json.R): each the
// shortest text that reads back to the same double, or, with `as_float`, to the same float.
MIVELA_ROUTINE(mivela_number_texts, "values", "as_float")
// The same texts joined as JSON rows (arrays, or records under `keys`), and the answer's JSON
// object written at once as raw bytes: each member under its key, doubles as a vector or a
// matrix of such rows (`kinds`: 0 shortest double, 1 shortest float, 2 whole), or one JSON text.
MIVELA_ROUTINE(mivela_json_rows, "texts", "rows", "keys")
MIVELA_ROUTINE(mivela_json_object, "keys", "values", "kinds", "columns")
// What an HTTP body holds before it is parsed (body_scan_routines.cpp, for R/serve-body.R):
// its depth outside texts, NUL bytes, and integers that may be beyond 32 bits.
MIVELA_ROUTINE(mivela_body_scan, "body")

// serve(engine = "native") (server_routines.cpp, for R/serve-native.R): whether this build has
// the native server; a server started over a session with the plan and options R made, as a
// handle that owns it; its stop; its state (running, port, requests, scored, refused, failed,
// open connections, bodies waiting); and how many running servers hold a session's model.
MIVELA_ROUTINE(mivela_server_available)
MIVELA_ROUTINE(mivela_server_start, "self", "plan", "options")
MIVELA_ROUTINE(mivela_server_stop, "server")
MIVELA_ROUTINE(mivela_server_state, "server")
MIVELA_ROUTINE(mivela_server_serving, "self")

// This list, as list(name = , args = ), for R's tests and the reliability scripts
// (package_routines.cpp).
MIVELA_ROUTINE(mivela_routine_table)
