# Documentation and exports of the two classes whose methods R/wrappers.R defines. That file is
# generated from the native library's description of itself, so what R users read lives here.

#' A loaded ONNX model
#'
#' `RSession$from_path(path)` loads the ONNX model stored at `path` and returns a session
#' handle. The methods of a session are called with `$`:
#' \describe{
#'   \item{`get_input_info()`, `get_output_info()`}{a list with one [TensorInfo] per model
#'     input or output, in model order. Each description's `get_data_type()` gives the full
#'     type text, including the dimensions the model declares.}
#'   \item{`get_providers()`}{the execution providers of the session: `"CPU"`.}
#'   \item{`get_model_path()`}{the path given to `from_path`, unchanged.}
#'   \item{`run(inputs)`}{runs the model on a named list with one element per model input:
#'     numeric vectors, matrices or arrays (sent as 32-bit floats with the object's own
#'     dimensions) or character vectors. Returns a named list with one double vector per model
#'     output, flattened in row-major order, without `dim`; only float and double outputs can
#'     be returned, and any other makes `run()` fail with an error naming the output. This is
#'     the low-level interface: R stores arrays
#'     column by column, so a matrix reaches the model with its storage read as rows. To score
#'     R data with R's indexing and get arrays back, use [predict()][predict.RSession]. An
#'     interrupt (Ctrl-C, Esc) does not stop `run()`: it runs until the model is done, and R
#'     takes the interrupt after it returns; `predict()` can be interrupted.}
#' }
#'
#' A session of `from_path()` belongs to the R process that loaded it: saved and restored, or
#' sent to another process, it arrives empty: its methods fail with "expected non-null pointer
#' in externalptr, instead ExternalPtr", and [predict()][predict.RSession] with a
#' `mivela_invalid_handle_error` (chunks of `predict()` read its model's file and send the
#' bytes, as the section on parallel scoring of [predict.RSession] says). [onnx_session()]
#' makes sessions with options that keep their model and are rebuilt wherever they arrive;
#' [close()][close.RSession] releases a model at once.
#'
#' The ONNX Runtime library is opened the first time a session is created: from the path in the
#' environment variable `ORT_DYLIB_PATH` when it is set, otherwise from
#' `<library>/mivela/onnxruntime/lib/` under `R_PACKAGE_DIR` or `R_LIBS_USER`. Install it with
#' [install_onnx_runtime()], which makes the package set `ORT_DYLIB_PATH`; see
#' [onnx_runtime_path()].
#' Set `ORT_LOG` to `"verbose"`, `"info"`, `"warning"` or `"fatal"` before the first session to
#' change the runtime's log level. Runs of [predict()][predict.RSession] log only fatal errors
#' unless `ORT_LOG` is set: a failed run's error already says what the log would (and a run that
#' an interrupt stops would otherwise log an error).
#' The runtime's telemetry is off: before the first session the package sets
#' `ORT_DISABLE_TELEMETRY=1`, which the runtime reads when it starts (and which R processes
#' started later inherit), so that it sends nothing and writes nothing into the home or the
#' temporary folder. Set `MIVELA_TELEMETRY` to `"on"` before the first session to turn it on.
#'
#' @format An environment holding the constructor `from_path` and the methods.
#' @usage RSession
#' @aliases $.RSession [[.RSession
#' @keywords models
#' @examplesIf !is.na(onnx_runtime_path())
#' session <- RSession$from_path(system.file("extdata", "linear.onnx", package = "mivela"))
#' session
#' session$get_input_info()[[1]]$get_data_type()
#' session$run(list(x = matrix(c(1, 2, 3), nrow = 1)))
#' @name RSession
#' @export RSession
NULL

#' The description of a tensor
#'
#' A tensor description holds a name, a shape (an integer vector) and a data type text.
#' Sessions hand them out for their inputs and outputs (see [RSession]), and
#' `TensorInfo$new(name, shape, data_type)` makes one from R; `shape` must be an integer vector
#' (write `c(1L, 3L)`, not `c(1, 3)`). Read it with `get_name()`, `get_shape()` and
#' `get_data_type()`.
#'
#' @format An environment holding the constructor `new` and the methods.
#' @usage TensorInfo
#' @aliases $.TensorInfo [[.TensorInfo
#' @keywords models
#' @examples
#' info <- TensorInfo$new("x", c(1L, 3L), "Float32")
#' info$get_name()
#' info$get_shape()
#' @name TensorInfo
#' @export TensorInfo
NULL
