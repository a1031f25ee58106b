#' The errors mivela raises
#'
#' Every error of the package is a condition of class `mivela_error` and of one class for what
#' failed, so that callers catch them all with `tryCatch(..., mivela_error = )` or one kind by
#' its own class, without any other package. The message is plain text; an error that replaces
#' a lower-level one keeps it as `parent`. An error of the native library carries the runtime's
#' error code as `code` (an integer; `NA` where the runtime gave none, such as a refused
#' argument). The methods of [RSession] and [TensorInfo] raise them
#' too, with their texts as they are and the class of the stage that failed: a
#' `mivela_model_load_error` for a file `RSession$from_path()` cannot load, a
#' `mivela_input_validation_error` for a missing input of a session's `$run()`.
#'
#' | class | raised when |
#' | --- | --- |
#' | `mivela_input_validation_error` | data do not fit the model: a missing or extra input, a type or a value the input cannot hold, dimensions the model does not take; a request body that is not JSON or does not fit ([serve()]) |
#' | `mivela_too_many_rows_error` | a request to the HTTP API has more rows than its `max_rows` |
#' | `mivela_body_too_large_error`, `mivela_length_required_error` | a request to the HTTP API is larger than its `max_bytes`, or does not say its length ([serve()]) |
#' | `mivela_content_type_error` | a request to the HTTP API does not send its body as JSON |
#' | `mivela_server_error` | the HTTP API failed while scoring a request, outside the package's own errors (the answer says no more; the error goes to the server's log) |
#' | `mivela_server_stopped_error` | a native server ([serve()] with `engine = "native"`) was closed before it scored a request, which it answered with 503 |
#' | `mivela_session_in_use_error` | [close()][close.RSession] of a session that a native server serves: close the server first |
#' | `mivela_unsupported_type_error` | the model takes inputs mivela cannot send (such as a sequence of maps), refused before anything runs; the error has the class of its stage too |
#' | `mivela_data_conversion_error` | an output R cannot hold, such as an `Int64` beyond 2^53 |
#' | `mivela_inference_error` | the runtime refused or failed the run |
#' | `mivela_timeout_error` | `predict()` reached its `timeout`, and its run was stopped; a request to [serve()] reached the API's `timeout` (status 503) |
#' | `mivela_execution_provider_error` | the runtime could not use an execution provider |
#' | `mivela_model_load_error` | the model could not be loaded (no such file, not a model) |
#' | `mivela_external_data_error` | a model given as bytes keeps weights in external data files, and no folder holds them (also a `mivela_model_load_error`) |
#' | `mivela_record_error` | a saved session's record was damaged or changed since it was made (its stated hash disagrees with its bytes) |
#' | `mivela_model_changed_error` | the model file changed since the session loaded it |
#' | `mivela_invalid_handle_error`, `mivela_closed_session_error` | the session is not loaded in this process, or was closed |
#' | `mivela_tensor_error` | an [onnx_tensor] saved, sent to another process or arriving from one, used after the session that returned it was closed, or given to chunked scoring; `tensors =` naming outputs that are not tensors |
#' | `mivela_chunk_error` | the outputs of chunks or of fixed batches cannot be joined |
#' | `mivela_classifier_error` | `predict(type = "class")` or `"prob"` on a model that is not a classifier, or with `levels` that do not fit it |
#' | `mivela_option_error` | an option of [onnx_session()] or an argument such as `max_rows`, `timeout`, `run_tag` or the names of `initializers` is not valid; a provider the runtime does not have, where a session is made or rebuilt; `save_optimized` naming the session's own model file, or an existing file without `overwrite = TRUE`; [model_profile()] of a session that does not profile, or a second time |
#' | `mivela_write_error` | a file [onnx_session()] was asked to write cannot be written: the optimized model of `save_optimized` (a full disk, a folder this process may not write), or a `profile` prefix where no file can be made; [model_profile()] finding its profile file missing or incomplete |
#' | `mivela_file_error` | [predict_files()]: a file that does not exist, is not Parquet or CSV, is damaged or has no rows; named in the message |
#' | `mivela_column_error` | [predict_files()] or [predict_query()]: a column missing, or of another kind than the model takes, or rows the model does not take; the file (or query) and the column are named (also a `mivela_file_error` or `mivela_query_error`) |
#' | `mivela_query_error` | [predict_query()]: the query could not be run or fetched |
#' | `mivela_worker_error` | a partition of [predict_files()] or [predict_query()] failed on its workers (died, stopped answering, ran out of `timeout`) more often than `retries` allows; `parent` is the backend's condition |
#' | `mivela_missing_package_error` | a suggested package is needed and not installed |
#' | `mivela_native_error` | another error of the native library |
#' | `mivela_runtime_missing_error` | no ONNX Runtime library was found where a session was made (also a `mivela_native_error`) |
#' | `mivela_download_error`, `mivela_checksum_error`, `mivela_archive_error`, `mivela_source_error`, `mivela_destination_error`, `mivela_npm_error`, `mivela_runtime_check_error`, `mivela_damaged_runtime_error`, `mivela_unsupported_platform_error` | installing or finding ONNX Runtime failed ([install_onnx_runtime()]) |
#'
#' The HTTP API of [serve()] answers a request that raises a `mivela_error` with the error's
#' message and class as JSON, and a status that says whose fault it is: the section "Errors" of
#' [serve()] gives each.
#'
#' @name mivela-errors
#' @aliases mivela_error
#' @examplesIf !is.na(onnx_runtime_path())
#' session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
#' error <- tryCatch(predict(session, matrix(1, 2, 3)), mivela_error = identity)
#' class(error)
#' conditionMessage(error)
#'
#' # One kind by its class; the others go on.
#' tryCatch(onnx_session("model.onnx", threads = 0),
#'          mivela_option_error = function(e) "not a thread count")
#'
#' # A call that reaches its time limit.
#' tryCatch(predict(session, as.matrix(iris[1:4]), timeout = 1e-9),
#'          mivela_timeout_error = function(e) "out of time")
NULL
