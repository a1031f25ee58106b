#' Score new data with a model, keeping R's indexing
#'
#' `predict()` runs the model of a session on `newdata` and returns the outputs as R arrays.
#' Element `X[i, j, ...]` of an R array is element `[i, j, ...]` of the tensor the model sees,
#' for any rank, and element `Y[i, j, ...]` of an output is element `[i, j, ...]` of the tensor
#' the model returns: a matrix with one observation per row scores one row per observation, and
#' an `N x C x H x W` array is an NCHW image batch. Row names of the input are kept on outputs
#' whose first dimension is the input's first dimension.
#'
#' `RSession$run()` is the low-level interface underneath ([RSession]). `predict()` converts each input to the element type the model declares,
#' reverses the axes while it copies so that R's indexing holds, returns every kind of output,
#' checks the data against the model first and raises classed errors; `layout = "storage"` keeps
#' `run()`'s reading of the storage.
#'
#' @section Inputs:
#' Each input takes the R values that can stand for its element type:
#'
#' | element type | R values |
#' | --- | --- |
#' | `Float32`, `Float64`, `Float16`, `Bfloat16` | double, integer, logical, `bit64::integer64`; `NA` becomes `NaN` |
#' | `Int8` ... `Int64`, `Uint8` ... `Uint64` | integer; double with whole values in the type's range; logical; raw; `bit64::integer64` |
#' | `Bool` | logical |
#' | `String` | character or factor, of any rank |
#'
#' A value the type cannot hold (`NA` or a fraction for an integer type, a number out of its
#' range, `NA` for `Bool`, `NA` text unless `na_string` is given) is refused before anything
#' runs, with a `mivela_input_validation_error` that names the input, the position of the first
#' such element with R's indices and its value. Doubles go to `Float64` as they are. An input
#' the model declares with no dimensions (rank 0) takes a single value without `dim`; one the
#' model declares without any shape takes a value of any dimensions, each sent with its own
#' (a single value as a vector of length 1), as the model file tells them apart. A finite number
#' beyond the range of `Float32`, `Float16` or `Bfloat16` becomes `Inf` (or `-Inf`), with a
#' warning of class `mivela_conversion_warning` naming the input and the element's position.
#'
#' Factors (ordered or not), dates and times (`Date`, `POSIXct`, `POSIXlt`, `difftime`,
#' `hms`) are refused for numeric and `Bool` inputs, given alone, in a list or as columns of a
#' data frame, with a `mivela_input_validation_error` that names the input (and the column)
#' and the conversion to write: their numbers are codes for something else, which the model
#' would score as they are (`factor(c("25", "40"))`, as [read.csv()] can make of a column of
#' ages, would score as 1 and 2). Write `as.numeric(as.character(f))` for the values a factor's
#' labels spell or `as.integer(f)` for its level codes, `as.numeric(d)` for a date's days since
#' 1970-01-01. A factor goes to a `String` input as its labels. `RSession$run()` keeps its own
#' conversion.
#'
#' Inputs that the model declares with the same symbol for a dimension (`input_ids` and
#' `attention_mask` both `[batch, sequence]`, say) must have one size for it: newdata that
#' gives two is refused before anything runs, with a `mivela_input_validation_error` that names
#' both inputs and their dimensions.
#'
#' An input that is a sequence of tensors takes a list of arrays, each converted as a tensor of
#' the sequence's element type (its element `[[k]]` is the sequence's tensor k; they may differ in
#' size, not in rank). An input that is a map (as dictionary-vectorizer pipelines take a record)
#' takes a named vector: its names are the keys, as text, or as whole numbers for `Int64` keys
#' (`c("7" = 0.5, "11" = 2)`), and its values are converted to the map's value type. An empty
#' list, an element that is not an array, a value without a name (or named `NA` or `""`) and a
#' key given twice are refused with a `mivela_input_validation_error` that gives the position.
#' A sequence or map goes whole with every chunk and every fixed batch.
#'
#' newdata may be:
#' - for a model with one input, the value itself: a vector, matrix or array, or a data frame
#'   of numeric, integer and logical columns, taken as [data.matrix()] takes it (an
#'   `integer64` column as its numbers: exactly when every column is `integer64`, else as
#'   doubles, which hold them up to 2^53);
#' - a list with one element per input, named by input (`list(name = value)` always works);
#'   for a model whose one input is a sequence, a list that is not so named is the sequence;
#' - a data frame whose columns are named like the inputs (as converters of tabular pipelines
#'   export them, such as `sepal_length: Float32 [?, 1]`, `species: String [?, 1]`): each column
#'   goes to its input, as an `[n, 1]` tensor where the input has two dimensions. Columns the
#'   model does not take are left out. Row names that are not just the row numbers go to the
#'   outputs' rows, as with [data.matrix()].
#'
#' A model exported with a fixed batch (an input `[1, 4]`, say) scores any number of rows: the
#' model runs once per batch of rows, the last batch filled up with copies of its last row, and
#' the outputs are joined in order. Only outputs shown to have one row per row of newdata are
#' joined so (see the section on parallel scoring: the same rule holds for chunks); the rest is
#' refused with a `mivela_chunk_error` before anything runs. Filling up is refused with a
#' `mivela_input_validation_error`, before anything is copied, where it would copy more than
#' 256 MiB or twice the data given: a fixed batch of 32 scores one image, but a batch fixed at
#' 2147483647 by mistake does not fill R's memory with copies.
#'
#' @section Outputs:
#' Outputs have the dimensions of the values the model returns, whatever it declares. With
#' R's indexing, element `Y[i, j, ...]` is element `[i, j, ...]` of the tensor; with
#' `layout = "storage"` the values are in the tensor's row-major order, with `dim` set to its
#' dimensions (the matrix of a sequence of maps too). Outputs of one dimension are plain vectors, and an output of rank 0 is a single
#' value. By kind:
#'
#' | output | R value |
#' | --- | --- |
#' | `Float32`, `Float64`, `Float16`, `Bfloat16` | double |
#' | `Int8`, `Int16`, `Int32`, `Uint8`, `Uint16` | integer |
#' | `Int64`, `Uint32`, `Uint64` | double, exact up to 2^53 (a larger value is an error naming the output), or `bit64::integer64` with `integer64 = TRUE` |
#' | `Bool` | logical |
#' | `String` | character |
#' | sequence of maps (a classifier's probabilities, one map per row) | a matrix with one row per map and one column per key, named by the keys in key order |
#' | map | a vector named by its keys |
#' | sequence of tensors | a list of arrays |
#' | optional | its value, or `NULL` when it holds nothing |
#'
#' An output whose rows are the rows of an input (a dimension the model names alike, or open in
#' both) takes the input's row names.
#'
#' @section Classifiers:
#' For a classifier, `type = "class"` returns a factor with one class per row of `newdata` and
#' `type = "prob"` a matrix of class probabilities with one row per row and one column per class.
#' The levels (and the columns) are the class labels the model carries, in the model's order:
#' the `classlabels_strings` or `classlabels_int64s` of the `ZipMap` that gives the
#' probabilities, or else of its classifier node of `ai.onnx.ml` (`LinearClassifier`,
#' `TreeEnsembleClassifier`, `SVMClassifier`...), as text; `levels` gives other names for them,
#' one per class in that order (say, species names for labels 0, 1, 2). The classes are the
#' model's own label output where it has one (its decision, thresholds included), else the
#' class of highest probability. Converters' classifiers work with and without a `ZipMap`, with
#' text and integer labels. A model that carries no class labels but has a single output that
#' is a float matrix (a softmax regression, say) gives classes and probabilities when `levels`
#' names its columns. Row names of `newdata` name the factor's elements and the matrix's rows.
#' Anything else is refused with a `mivela_classifier_error`: a model that is not a classifier,
#' `levels` that are not one distinct text per class, `outputs` or `layout = "storage"` given
#' with these types, or `levels` without them.
#'
#' @section Errors:
#' Every error is a `mivela_error` of one class for the stage that failed, as [mivela-errors]
#' lists them: `newdata` that does not fit the model (`mivela_input_validation_error`), an
#' output R cannot hold, a failed run, a time limit reached, outputs of chunks or fixed batches
#' that cannot be joined, a model file gone or changed (see the section on parallel scoring),
#' a session not loaded here, a suggested package missing, arguments that are not valid.
#'
#' @section Stopping a long call:
#' An interrupt (Ctrl-C in a terminal, Esc or the stop button in an IDE) stops `predict()` within
#' a fraction of a second, even in the middle of one long run of the model: the runtime is told
#' to stop, everything the call holds is released, and the interrupt reaches you as R's own
#' `interrupt` condition (not an error: `tryCatch(predict(...), interrupt = function(i) ...)`
#' catches it). The session stays usable. The runtime stops between the steps (operators) of
#' the model, so a single operator that takes long runs to its end first.
#'
#' To do so, a run is made on a thread of the package's own while R waits for it and watches for
#' the interrupt, from its start, unless the session knows it to be short: a run whose inputs are
#' no larger than those of a run it made within 5 ms runs on R's thread, which saves a small
#' model most of its time. Should one of those outlast 10 ms all the same (a model whose time
#' depends on its input values), it is stopped and made again on the package's thread, where
#' the session's runs are all made from then on. `RSession$run()` cannot be interrupted
#' ([RSession]).
#'
#' @section Time limits, tags and initializers:
#' `timeout = 2` gives the call 2 seconds, counted from when `predict()` begins: the runtime is
#' told to stop the run that goes on at that moment (between two of its steps, also inside the
#' body of a `Loop`), everything the call holds is released, and a `mivela_timeout_error` is
#' raised; the session stays usable. The limit covers every run of the call (all the batches of
#' a model with a fixed batch); with `chunk_size`, each chunk has the whole limit, counted from
#' when its worker takes it up (on mirai daemons this process also keeps each chunk's deadline:
#' see the section on parallel scoring). A run that the process cannot hand to the package's thread (see
#' the section on stopping a long call) runs to its end.
#'
#' `run_tag` names the call's runs in the runtime's log (`ORT_LOG = "verbose"` shows "Running
#' with tag: ..."), as the Python API's `RunOptions.run_tag` does.
#'
#' `initializers = list(scale = 10)` replaces, for this call, initializers that the model lets a
#' run override (see [model_initializers()]): each value is converted as an input of its type is.
#'
#' @section Parallel and distributed scoring:
#' A session of `RSession$from_path()` arrives empty in another process ([RSession]); one of
#' [onnx_session()] is rebuilt there from the model's bytes it keeps.
#'
#' With `chunk_size`, `predict()` splits `newdata` into chunks of at most `chunk_size` rows and
#' scores them with [future.apply::future_lapply()] on the plan chosen with [future::plan()]:
#' background R processes on this machine (`plan(multisession)`), a cluster of hosts
#' (`plan(cluster, workers = ...)`, also with a `parallel` cluster), or a batch scheduler through
#' a future backend. The outputs are joined in order: the result is identical to a serial call.
#' With `progressr` handlers enabled ([progressr::handlers()] with `global = TRUE`, or
#' [progressr::with_progress()]), progress is reported per chunk. On a sequential plan the
#' session itself scores the chunks, in this process.
#'
#' With mirai daemons set ([mirai::daemons()], on this machine or on hosts), the chunks go to
#' the daemons directly, one task each, and take precedence over a future plan. This process
#' keeps each chunk's deadline itself: with `timeout`, a chunk whose daemon gives no answer
#' within `timeout` plus a quarter of it (at least a second), because it was stopped
#' (`SIGSTOP`), its host stopped answering or the network between was cut, is given to another
#' daemon, and so is the chunk of a daemon that died; after `retries` such failures of one chunk
#' the call fails with a `mivela_worker_error` whose `parent` is the backend's condition
#' (mirai's error value, or a `mivela_timeout_error` for a daemon that gave no answer). A daemon
#' given up on stays busy with its chunk until the call ends, so that the retries go to the
#' others. Without `timeout`, a daemon that never answers holds the call, as a serial run would.
#' The first call on a set of daemons sends the model's bytes with the first chunk of each, so
#' that every chunk is sent once; later calls send the key alone, and the chunks of a daemon that
#' restarted since go again with the bytes.
#'
#' On a future plan, each chunk's run stops at `timeout` on its worker, but a worker that dies
#' fails the call (a `mivela_worker_error`, no retry) and one that stops answering holds it:
#' [future.apply::future_lapply()] waits for every chunk, and future cannot stop a worker. Use
#' mirai daemons where a worker or a host may stop answering.
#'
#' Every chunk of a call is scored by the model the session holds, which goes to the workers as
#' bytes, never as a path: workers need no access to the model's file, nor the same working
#' directory. A session of [onnx_session()] sends the bytes it keeps, with its options (its
#' default thread count is worked out on each worker, as its page says). A session of `RSession$from_path()`, or of `onnx_session(keep_bytes = FALSE)`, has only
#' its file (the absolute path fixed at load): each call reads it once, in this process, and sends
#' its bytes where they are needed, which workers load with the session's settings (those of `from_path()`: one thread,
#' basic optimizations, no memory arena). The file must still hold the model the session loaded:
#' the first chunked call checks its size, modification time, inode and change time against
#' those at load and records a hash of its content, and later calls compare the content with it. A file changed
#' since is refused with a `mivela_model_changed_error` (load it again to score the new model),
#' a file that is gone with a `mivela_model_load_error`.
#'
#' The bytes go only to workers that do not hold the model yet. Chunks are sent first with the
#' model's key alone: the SHA-256 of its bytes and of its external data files, with the session's
#' options. A worker whose cache holds a model it loaded from bytes with that hash (it hashed them
#' itself: a key cannot make it use another model) scores the chunk with it; any other worker
#' answers that it misses the model, and those chunks go again with the bytes. So the first call
#' on a plan sends the model once per worker, and later calls send only chunks and the key, until
#' a worker drops the model from its cache (or a new plan brings new workers). With
#' `mivela.session_cache_size` set to 0 workers keep no model, and every call sends the bytes.
#'
#' Chunks pay when the work outweighs moving them: each call on local workers costs about 0.05
#' to 0.2 s of sending chunks and results, and their data is copied through each worker. Scoring
#' that takes well under a second is as fast serially. Each chunked call measures the workers'
#' time per row, and a later call on the same session that this says would take less than
#' `getOption("mivela.chunk_min_seconds", 0.2)` seconds is scored in this process instead, with the
#' same result (set the option to 0 to send every chunked call to the workers).
#'
#' Each worker loads a model the first time a chunk needs it, and keeps it for later chunks and
#' later calls in its cache of sessions that travel ([onnx_session_cache()]): at most
#' `getOption("mivela.session_cache_size", 4)` models, as set in the calling process, the least
#' recently used going first; [onnx_session_cache()] says how to release them.
#'
#' Chunks assume that rows are scored independently. The inputs whose first dimension is the
#' batch are split: those whose first dimension the model leaves open (a symbol such as `batch`,
#' or `?`), or every input of a model with a fixed batch. The others, such as a `bias [3]` or a
#' setting of rank 0, go whole with every chunk. Outputs are joined along their first
#' dimension, and only those shown to have one row per row of newdata, which the other rows
#' leave alone: an output whose first dimension the model declares with the symbol of the
#' batch (and no later dimension with it), or, where the declarations cannot tell (a first
#' dimension left open without a symbol, as converters export `label [?]`; a sequence of maps;
#' the fixed sizes of a fixed batch), one whose rows for the first two rows of newdata scored
#' together are those of each scored alone (found once per call, before any chunk is scored).
#' Any other output (a first dimension that is fixed, as a column sum `[3]` of `[batch, 3]`, or
#' named like another dimension; the batch's symbol in a later dimension, as `[batch, batch]`;
#' a transpose `[?, ?]`; no dimensions; a map; a sequence of tensors) makes chunked scoring
#' refuse with a `mivela_chunk_error` before anything is scored: score without `chunk_size`,
#' or leave the output out with `outputs`.
#'
#' ```
#' future::plan(future::multisession, workers = 4)               # this machine
#' future::plan(future::cluster, workers = c("node1", "node2"))  # hosts: the model goes as bytes
#' future::plan(future::cluster, workers = parallel_cluster)     # a cluster made with parallel
#' future::plan(future.batchtools::batchtools_slurm)             # a scheduler
#' scores <- predict(session, X, chunk_size = 10000)
#' ```
#'
#' Work split another way follows the same rule: send a session of [onnx_session()], which each
#' worker rebuilds once from its bytes (its page's section on sessions that travel shows how).
#'
#' @param object A session: see [RSession].
#' @param newdata For a model with one input, its value (a vector, matrix or array; a data frame
#'   with numeric, integer or logical columns, taken as [data.matrix()] takes them); or
#'   a list with one element per input, named by input; or a data frame with a column per input
#'   (see the section on inputs).
#' @param ... Not used.
#' @param outputs `NULL` for every output, or the names of the outputs to return. The runtime
#'   runs the whole model whatever outputs are asked for: only their conversion to R values is
#'   saved.
#' @param layout `"r"` (the default) keeps R's indexing. `"storage"` hands each input's storage
#'   to the model as a row-major buffer with the input's `dim`, as `run()` does, and returns each
#'   output's row-major values with `dim` set to the output's dimensions.
#' @param simplify If `TRUE`, the only output of a one-output model is returned as it is;
#'   otherwise outputs always come in a named list.
#' @param chunk_size `NULL` to score in this process with `object`, or a whole number of rows
#'   per chunk (at least 1, finite) to score chunks on mirai daemons or the current future plan (see the section
#'   on parallel scoring).
#' @param na_string `NULL` to refuse `NA` in text inputs, or the text that `NA` becomes.
#' @param integer64 `TRUE` to return `Int64`, `Uint32` and `Uint64` outputs as
#'   `bit64::integer64` (the bit64 package must be installed), `FALSE` for doubles.
#' @param type `"outputs"` (the default) for the model's outputs; `"class"` for a factor of
#'   classes, `"prob"` for a matrix of class probabilities (see the section on classifiers).
#' @param levels `NULL` for the class labels the model carries, or the names of the classes, one
#'   per class in the model's order.
#' @param timeout `NULL` for no limit, or the seconds the call may take (more than 0; see the
#'   section on time limits): a call that reaches it stops with a `mivela_timeout_error`.
#' @param run_tag `NULL`, or a text that tags the call's runs in the runtime's log.
#' @param initializers `NULL`, or a list named by the initializers the model lets a run
#'   override ([model_initializers()]), with the values to use for this call.
#' @param tensors `NULL` to convert every output to R; `TRUE` to return every tensor output as
#'   an [onnx_tensor] that stays in the runtime's memory, or the names of the outputs to return
#'   so. Any input also takes an `onnx_tensor` of its element type, which the run reads as it is.
#' @param retries With `chunk_size` on mirai daemons, how many times a chunk whose daemon died or
#'   gave no answer in time is given to another (a whole number, 0 or more).
#' @return The output (see the section on outputs), or a named list with one per output, in
#'   model order (or in the order of `outputs`); with `type = "class"` a factor, with
#'   `type = "prob"` a matrix with one column per class.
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
#'
#' # A classifier as converters export one: an Int64 label and the probability of each class.
#' tree <- RSession$from_path(system.file("extdata", "iris_tree.onnx", package = "mivela"))
#' scored <- predict(tree, as.matrix(iris[c(1, 51, 101), 1:4]))
#' scored$label
#' scored$probabilities
#' predict(tree, as.matrix(iris[1:2, 1:4]), outputs = "probabilities")
#'
#' # Classes as a factor and probabilities as a matrix, named by the model's labels or by levels.
#' species <- levels(iris$Species)
#' predict(tree, as.matrix(iris[c(1, 51, 101), 1:4]), type = "class")
#' predict(tree, as.matrix(iris[c(1, 51, 101), 1:4]), type = "prob", levels = species)
#' table(predict(session, iris[1:4], type = "class", levels = species), iris$Species)
#'
#' # A text encoder's interface: Int64 token ids and mask, one row per text.
#' encoder <- RSession$from_path(system.file("extdata", "token_embedding.onnx", package = "mivela"))
#' ids <- rbind(c(3L, 7L, 1L), c(4L, 2L, 0L))
#' mask <- rbind(c(1L, 1L, 1L), c(1L, 1L, 0L))
#' predict(encoder, list(input_ids = ids, attention_mask = mask))
#'
#' # A time limit for the call, and a tag for its runs in the runtime's log.
#' predict(session, X, timeout = 5, run_tag = "nightly-scoring")
#' tryCatch(predict(session, X, timeout = 1e-9), mivela_timeout_error = conditionMessage)
#'
#' # Initializers that a run may override, here y = x * scale + offset.
#' scaled <- onnx_session(system.file("extdata", "scaled.onnx", package = "mivela"))
#' predict(scaled, matrix(1:6, 2), initializers = list(scale = 10))
#' @importFrom stats predict
#' @export
predict.RSession <- function(object, newdata, ..., outputs = NULL, layout = c("r", "storage"), simplify = TRUE,
                             chunk_size = NULL, na_string = NULL, integer64 = FALSE,
                             type = c("outputs", "class", "prob"), levels = NULL, timeout = NULL, run_tag = NULL,
                             initializers = NULL, tensors = NULL, retries = 1L) {
  if (...length()) chkDots(...)
  # Scoring many small batches in a loop, the common case, leaves every option at its default.
  # (Only primitives here: every R function called costs time on every call.)
  defaults <- is.null(outputs) && missing(layout) && is.null(na_string) && is.logical(integer64) && length(integer64) == 1L &&
    !is.na(integer64) && !integer64 && missing(type) && is.null(levels) && is.null(timeout) && is.null(run_tag) &&
    is.null(initializers)
  # One plain numeric array for a model with one input goes to the native library straight
  # away, which checks it against the model; anything it cannot score so is scored, or refused
  # with the messages below, by the full path.
  if (defaults && !missing(newdata) && (is.double(newdata) || is.integer(newdata)) && !is.object(newdata) &&
      is.null(dimnames(newdata)) && is.null(names(newdata)) && is.null(chunk_size) && is.null(tensors)) {
    values <- call_native(.Call(mivela_predict, object, newdata, NULL, NULL, TRUE, NULL, FALSE, NULL), on_failure = identity)
    if (!inherits(values, "mivela_failure")) return(returned_outputs(run_result(values), simplify))
    # The data fit the model and the runtime refused the run: running it again would not help.
    if (values$class == "mivela_inference_error") run_failed(values)
  }
  # newdata of a kind checked before on this session goes straight to the run (a streaming
  # loop's every call).
  if (defaults && is.null(chunk_size) && !missing(newdata)) {
    values <- score_known(object, newdata, tensors)
    if (!is.null(values)) return(if (length(values) == 1L && isTRUE(simplify)) values[[1L]] else values)
  }
  # A session that arrived empty is rebuilt here (the fast paths above found no model in it).
  ready_session(object)
  signature <- session_signature(object)
  classes <- NULL
  if (defaults && is.null(signature$refusal)) {
    options <- default_options
    # A loop that keeps its state native asks for it at every call.
    if (!is.null(tensors)) options$tensors <- tensor_outputs_arg(tensors, signature, NULL)
  } else {
    type <- type_arg(type)
    if (type != "outputs") {
      if (missing(newdata)) input_stop("predict() needs newdata: the values of the model's inputs.")
      # The classifier's output is scored as any other, in R's indexing and as doubles, then made
      # the factor or matrix asked for.
      classes <- classifier_plan(object, signature, type, levels, outputs, layout)
      outputs <- classes$output
      layout <- "r"
      integer64 <- FALSE
    } else if (!is.null(levels)) {
      classifier_stop('levels names the classes of type = "class" or "prob".')
    }
    options <- scoring_options(signature, outputs, layout, na_string, integer64)
    options$run <- run_settings(object, signature, timeout, run_tag, initializers)
    options$tensors <- tensor_outputs_arg(tensors, signature, options$outputs)
    if (!is.null(classes) && !is.null(options$tensors)) tensor_stop('type = "class" and "prob" give R values: leave tensors NULL.')
    # The time limit counts from here, for every run of the call; chunks have one each.
    options$run$deadline <- deadline_after(options$run$timeout)
  }
  if (missing(newdata)) input_stop("predict() needs newdata: the values of the model's inputs.")
  inputs <- model_input_values(object, newdata, signature)
  check_tensor_call(inputs, options, chunk_size)
  values <- if (is.null(chunk_size)) score_newdata(object, inputs, signature, options) else
    score_in_chunks(object, inputs, signature, options, chunk_size, retries_arg(retries))
  if (signature$rows_named && options$reverse_axes) values <- name_output_rows(values, signature, inputs)
  if (!is.null(classes)) return(class_value(values[[1L]], classes))
  returned_outputs(values, simplify)
}

# The outputs for newdata of a kind checked before on a session whose signature is kept, with
# every option at its default: what the full path would find of it and do with it, in one closure
# and two native calls, since a loop of small calls pays for each R function called. NULL for
# newdata of a kind not known yet, one scored in batches, or a session whose signature is not kept
# (not scored here yet, closed, arrived empty): the full path checks it, says why it cannot score,
# or rebuilds the session. A run refused on a session that is no longer live goes there too.
score_known <- function(session, newdata, tensors) {
  signature <- signature_cache[[as.character(list(session))]]
  if (is.null(signature) || !is.null(signature$refusal) || !signature$keyed) return(NULL)
  key <- call_native(.Call(mivela_input_key, newdata))
  if (is.null(key)) return(NULL)
  known <- signature$known[[key]]
  if (is.null(known) || !is.null(known$batch)) return(NULL)
  values <- if (known$in_order) newdata else known_values(newdata, known, signature)
  dims <- known_dims(session, values, known)
  if (is.null(dims)) return(NULL)
  outputs <- if (is.null(tensors)) {
    call_native(.Call(mivela_predict, session, values, dims, NULL, TRUE, NULL, FALSE, NULL), on_failure = identity)
  } else {
    call_native(.Call(mivela_predict_tensors, session, values, dims, NULL, TRUE, NULL, FALSE, NULL,
                      tensor_outputs_arg(tensors, signature, NULL)), on_failure = identity)
  }
  if (is.object(outputs) && inherits(outputs, "mivela_failure")) {
    if (!identical(call_native(.Call(mivela_session_state, session)), "live")) return(NULL)
    run_failed(outputs)
  }
  if (!is.null(attr(outputs, "mivela_warnings"))) outputs <- run_result(outputs)
  if (signature$rows_named) name_output_rows(outputs, signature, list(values = values)) else outputs
}
