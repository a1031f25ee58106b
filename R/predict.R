#' Score new data with a model, keeping R's indexing
#'
#' `predict()` runs the model of a session on `newdata` and returns the outputs as R arrays.
#' Element `X[i, j, ...]` of an R array is element `[i, j, ...]` of the tensor the model sees,
#' for any rank, and element `Y[i, j, ...]` of an output is element `[i, j, ...]` of the tensor
#' the model returns: a matrix with one observation per row scores one row per observation, and
#' an `N x C x H x W` array is an NCHW image batch. Row names of the input are kept on outputs
#' whose first dimension is the input's first dimension.
#'
#' `RSession$run()` is the low-level interface underneath: it reads R's storage as row-major
#' and returns flat vectors. `predict()` reverses the axes of every input and output so that R's
#' indexing holds, checks the data against the model first and raises classed errors;
#' `layout = "storage"` keeps `run()`'s reading.
#'
#' @section Shapes of outputs:
#' Each output gets the dimensions the model declares for it. A dimension the model leaves open
#' takes the size of an input dimension that has the same symbolic name (such as `batch`); a
#' single dimension still open is worked out from the number of values. An output whose shape
#' still cannot be known comes back as a flat vector, with a warning of class
#' `mivela_shape_warning` that says how to reshape it. Outputs of one dimension are plain
#' vectors; an output without dimensions is a single number.
#'
#' @section Types:
#' mivela sends numbers as `Float32` tensors and text as one-dimensional `String` tensors, and
#' returns `Float32` and `Float64` outputs. A model with an input of another type (such as
#' `Int64` token ids) or an output of another type (such as `Int64` labels) is refused before
#' anything runs, with an error of class `mivela_unsupported_type_error` that names them.
#' Logical values and factor codes are sent as numbers; `NA` becomes `NaN`.
#'
#' @section Errors:
#' Every error is of class `mivela_error` and of one class for the stage that failed:
#' `mivela_input_validation_error` (`newdata` does not fit the model), `mivela_data_conversion_error`,
#' `mivela_inference_error` (the runtime refused or failed the run), `mivela_model_load_error`
#' (a worker could not load the model), `mivela_invalid_handle_error` (the session is not loaded
#' in this process), `mivela_chunk_error` (chunks could not be joined). The message is the plain
#' text; for errors of the native library, `parent` holds the original error.
#'
#' @section Parallel and distributed scoring:
#' A session is a handle to a model loaded in this R process. Saved with [saveRDS()] or sent to
#' another process (a parallel worker, a node of a cluster, a batch job) it arrives empty: its
#' methods fail with "expected non-null pointer in externalptr, instead ExternalPtr", and
#' `predict()` with a `mivela_invalid_handle_error`. What can travel is the model's path.
#'
#' With `chunk_size`, `predict()` splits `newdata` into chunks of at most `chunk_size` rows (the
#' first dimension of every input) and scores them with [future.apply::future_lapply()] on the
#' plan chosen with [future::plan()]: background R processes on this machine
#' (`plan(multisession)`), a cluster of hosts (`plan(cluster, workers = ...)`, also with a
#' `parallel` cluster), or a batch scheduler through a future backend. Each worker loads the
#' model once by its normalized path, keeps it for later chunks and later calls (it is loaded
#' again when the file's size or modification time changes), and the outputs are joined in
#' order: the result is identical to a serial call. The path must reach the same file on every
#' host. With `progressr` handlers enabled ([progressr::handlers()] with `global = TRUE`, or
#' [progressr::with_progress()]), progress is reported per chunk. Outputs must have one row per
#' row of `newdata` to be joined.
#'
#' ```
#' future::plan(future::multisession, workers = 4)               # this machine
#' future::plan(future::cluster, workers = c("node1", "node2"))  # hosts, same path to the model
#' future::plan(future::cluster, workers = parallel_cluster)     # a cluster made with parallel
#' future::plan(future.batchtools::batchtools_slurm)             # a scheduler
#' scores <- predict(session, X, chunk_size = 10000)
#' ```
#'
#' Work split another way follows the same rule: send the path, and load the model where it
#' runs. Here each file loads it afresh, which suits a few large files; `chunk_size` loads it
#' once per worker.
#'
#' ```
#' future.apply::future_lapply(files, function(file, model) {
#'   predict(mivela::RSession$from_path(model), readRDS(file))
#' }, model = normalizePath("model.onnx"))
#' ```
#'
#' @param object A session: see [RSession].
#' @param newdata For a model with one input: a numeric vector, matrix or array; a data frame
#'   with numeric, integer, logical or factor columns (taken as [data.matrix()] takes them); or a
#'   character vector (or factor) for a `String` input. For a model with several inputs: a list
#'   with one such element per input, named by input (a data frame counts as such a list).
#' @param ... Not used.
#' @param layout `"r"` (the default) keeps R's indexing. `"storage"` hands each input's storage
#'   to the model as a row-major buffer with the input's `dim`, as `run()` does, and returns each
#'   output's row-major values with `dim` set to the output's dimensions.
#' @param simplify If `TRUE`, the only output of a one-output model is returned as it is;
#'   otherwise outputs always come in a named list.
#' @param chunk_size `NULL` to score in this process with `object`, or a number of rows per
#'   chunk to score chunks on the current future plan (see the section on parallel scoring).
#' @return The output as an array (see the section on shapes), or a named list with one per
#'   output, in model order.
#' @seealso [RSession] for the session and `run()`; [model_inputs()] for what the model takes.
#' @examplesIf !is.na(onnx_runtime_path())
#' session <- RSession$from_path(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
#' session
#'
#' # Five flowers, one per row: five rows of species probabilities.
#' X <- as.matrix(iris[c(1, 51, 101, 2, 52), 1:4])
#' predict(session, X)
#'
#' # A data frame is taken as data.matrix() takes it.
#' p <- predict(session, iris[1:4])
#' mean(max.col(p) == as.integer(iris$Species))
#'
#' # Errors carry classes.
#' tryCatch(predict(session, t(X)), mivela_input_validation_error = conditionMessage)
#'
#' # Chunks on the current future plan; plan(multisession) would spread them over processes.
#' predict(session, iris[1:4], chunk_size = 50)[c(1, 51, 101), ]
#' @importFrom stats predict
#' @export
predict.RSession <- function(object, newdata, ..., layout = c("r", "storage"), simplify = TRUE,
                             chunk_size = NULL) {
  chkDots(...)
  ready_session(object)
  layout <- layout_arg(layout)
  signature <- session_signature(object)
  if (!is.null(signature$refusal)) mivela_stop(signature$refusal$message, signature$refusal$class)
  if (missing(newdata)) input_stop("predict() needs newdata: the values of the model's inputs.")
  inputs <- model_input_values(newdata, signature)
  values <- if (is.null(chunk_size)) {
    run_with_layout(object, inputs$values, inputs$dims, layout)
  } else {
    score_in_chunks(inputs$values, inputs$dims, signature, layout, chunk_size)
  }
  outputs <- shape_outputs(values, signature, inputs, layout)
  if (isTRUE(simplify) && length(outputs) == 1L) outputs[[1L]] else outputs
}
