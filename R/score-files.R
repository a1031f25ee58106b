#' Score Parquet and CSV files in batches, one output file per input
#'
#' `predict_files()` scores data that need not fit in memory: each file of `files` is read a
#' batch of rows at a time, each batch is scored with [predict()][predict.RSession], and its
#' outputs are written as they come to one output file per input file in the folder `output`
#' (the input's name with the extension of `format`). Memory is bounded by a batch (a Parquet
#' file is read a row group at a time, so its row groups should not be much larger than
#' `batch_rows`), not by the file.
#'
#' Each output is written under a temporary name in `output` and renamed when it is complete,
#' so a call stopped anywhere leaves only whole outputs; `resume = TRUE` skips the files whose
#' outputs are there. Before anything is scored every file is checked: a file that does not
#' exist, that is not Parquet or CSV, that lacks a column of `columns` or `keep`, or has one of
#' another kind than the model takes, is refused with a `mivela_file_error` (a
#' `mivela_column_error` for a column) naming the file and the column. A file found damaged
#' while it is read fails the call the same way, and its output is not left behind; outputs
#' already complete stay.
#'
#' ## On workers
#' With mirai daemons set ([mirai::daemons()]) or a future plan of workers ([future::plan()]),
#' each file goes to a worker as its name: the worker reads it, scores it and writes its output.
#' Input and output folders must therefore be at the same path on every host (a shared
#' filesystem). The model reaches a worker through the folder `output` too: the call writes the
#' model once, as a saved session, and a worker that does not hold it already (in
#' [onnx_session_cache()]) reads it from there, at most once per call; the file is removed at
#' the end of the call. Each file has `timeout` seconds on its worker, counted by this
#' process; a file whose worker dies, stops answering or runs out of time is given to another
#' worker, up to `retries` times, after which the call fails with a `mivela_worker_error`
#' whose `parent` is the backend's condition. The setup is in `vignette("files")` of the site.
#'
#' @param session A session of [onnx_session()] or `RSession$from_path()`.
#' @param files Paths of Parquet (`.parquet`) or CSV (`.csv`) files, with different names.
#' @param output The folder the outputs are written to (made if needed).
#' @param batch_rows Rows scored at a time.
#' @param columns The columns given to the model, in order, as `newdata` of `predict()` takes
#'   them; `NULL` for every column of the first file that is not in `keep`.
#' @param keep Columns copied beside the outputs (a key, say), or `NULL`.
#' @param format The outputs' format: `"parquet"` or `"csv"`.
#' @param resume `TRUE` to skip the files whose outputs are already complete.
#' @param timeout `NULL`, or the seconds each file may take on a worker (and each batch in this
#'   process).
#' @param retries How many times a file whose worker failed is tried again on another.
#' @return A data frame with one row per file: `file`, `rows` scored, `seconds`, `output` (the
#'   path of its output) and `status` (`"scored"` or `"skipped"`).
#' @examplesIf !is.na(onnx_runtime_path()) && requireNamespace("nanoparquet", quietly = TRUE)
#' session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
#' input <- file.path(tempdir(), "iris-in")
#' dir.create(input, showWarnings = FALSE)
#' nanoparquet::write_parquet(iris[1:100, 1:4], file.path(input, "a.parquet"))
#' utils::write.csv(iris[101:150, 1:4], file.path(input, "b.csv"), row.names = FALSE)
#' output <- file.path(tempdir(), "iris-out")
#' done <- predict_files(session, list.files(input, full.names = TRUE), output, batch_rows = 32)
#' done
#' head(nanoparquet::read_parquet(done$output[[1]]))
#' @export
predict_files <- function(session, files, output, batch_rows = 65536L, columns = NULL, keep = NULL,
                          format = c("parquet", "csv"), resume = FALSE, timeout = NULL, retries = 1L) {
  ready_session(session)
  format <- match.arg(format)
  check_file_arguments(files, output, batch_rows, columns, keep, resume, retries)
  if (!is.null(timeout)) run_settings_timeout(timeout)
  files <- normalizePath(files, mustWork = FALSE)
  for (path in files) check_input_file(path)
  if (format == "parquet" || any(file_format(files) == "parquet")) require_parquet("predict_files()")
  if (is.null(columns)) columns <- setdiff(names(file_columns(files[[1L]])), keep)
  kinds <- stats::setNames(rep(model_column_kind(session), length(columns)), columns)
  for (path in files) check_file_columns(path, c(columns, keep), kinds)
  dir.create(output, showWarnings = FALSE, recursive = TRUE)
  output <- normalizePath(output)
  outputs <- file.path(output, paste0(tools::file_path_sans_ext(basename(files)), ".", format))
  tasks <- lapply(seq_along(files), function(i) {
    list(input = files[[i]], output = outputs[[i]], columns = columns, keep = keep, batch_rows = batch_rows,
         format = format, timeout = timeout, outputs = model_output_names(session))
  })
  # The partial outputs of workers given up on (stopped, say) are removed when the call ends.
  on.exit(unlink(partial_outputs(outputs)), add = TRUE)
  done <- resume & file.exists(outputs)
  results <- vector("list", length(files))
  results[done] <- lapply(outputs[done], function(out) list(rows = NA_real_, seconds = 0))
  if (any(!done)) {
    results[!done] <- score_partitions(session, tasks[!done], "score_file_task", output, timeout, retries,
                                       sum(!done))
  }
  data.frame(file = files, rows = vapply(results, function(r) as.numeric(r$rows), 0),
             seconds = vapply(results, function(r) as.numeric(r$seconds), 0), output = outputs,
             status = ifelse(done, "skipped", "scored"), stringsAsFactors = FALSE)
}

partial_outputs <- function(outputs) {
  unlist(lapply(outputs, function(out) {
    found <- list.files(dirname(out), all.files = TRUE, no.. = TRUE)
    file.path(dirname(out), found[startsWith(found, paste0(".", basename(out), ".")) & endsWith(found, ".part")])
  }))
}

check_file_arguments <- function(files, output, batch_rows, columns, keep, resume, retries) {
  option_stop <- function(text) mivela_stop(text, "mivela_option_error")
  if (!is.character(files) || !length(files) || anyNA(files)) option_stop("files must be paths of files, at least one.")
  if (anyDuplicated(tools::file_path_sans_ext(basename(files)))) {
    option_stop("files must have different names: each names its output in `output`.")
  }
  if (!is.character(output) || length(output) != 1L || is.na(output)) option_stop("output must be the path of a folder.")
  if (!is_whole_number(batch_rows, 1)) option_stop("batch_rows must be a whole number of rows, at least 1.")
  for (names in list(columns = columns, keep = keep)) {
    if (!is.null(names) && (!is.character(names) || anyNA(names))) option_stop("columns and keep must be NULL or column names.")
  }
  if (!isTRUE(resume) && !isFALSE(resume)) option_stop("resume must be TRUE or FALSE.")
  retries_arg(retries)
}

check_input_file <- function(path) {
  if (!file.exists(path) || dir.exists(path)) file_stop(path, "does not exist.")
  if (is.na(file_format(path))) file_stop(path, "is neither Parquet (.parquet) nor CSV (.csv).")
}

# The timeout is checked as predict() checks its own.
run_settings_timeout <- function(timeout) {
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) || timeout <= 0) {
    mivela_stop("timeout must be NULL or a number of seconds, more than 0.", "mivela_option_error")
  }
}

# What kind of column every input of the model takes: "number" when each takes numbers, NA
# when some take text (then predict() checks each column itself).
model_column_kind <- function(session) {
  types <- vapply(model_input_info(session), function(input) input$element_type, "")
  if (all(types %in% numeric_element_types)) "number" else NA_character_
}

numeric_element_types <- c("Float32", "Float64", "Float16", "BFloat16", "Int8", "Int16", "Int32", "Int64",
                           "UInt8", "UInt16", "UInt32", "UInt64", "Bool")

model_input_info <- function(session) session_signature(session)$inputs
model_output_names <- function(session) names(session_signature(session)$outputs)

# Scores one file in this process or on a worker: batches read, scored and written under a
# temporary name that is renamed to the output once every batch is in.
score_file_task <- function(session, task, progress = function(...) NULL) {
  started <- proc.time()[["elapsed"]]
  partial <- file.path(dirname(task$output), sprintf(".%s.%s-%d.part", basename(task$output),
                                                     Sys.info()[["nodename"]], Sys.getpid()))
  on.exit(unlink(partial), add = TRUE)
  batches <- file_batches(task$input, c(task$columns, task$keep), task$batch_rows, task$keep)
  on.exit(batches$close(), add = TRUE)
  write <- batch_writer(partial, task$format)
  rows <- 0
  while (!is.null(batch <- batches$next_batch())) {
    values <- tryCatch(predict(session, batch[task$columns], timeout = task$timeout),
                       mivela_input_validation_error = function(e) {
                         file_stop(task$input, paste("has rows the model does not take:", conditionMessage(e)), e,
                                   class = "mivela_column_error")
                       })
    frame <- output_frame(values, task$outputs)
    if (length(task$keep)) frame <- cbind(batch[task$keep], frame)
    write(frame)
    rows <- rows + nrow(batch)
    progress(rows = nrow(batch))
  }
  if (!rows) file_stop(task$input, "has no rows to score.")
  if (!file.rename(partial, task$output)) file_stop(task$output, "could not be written.", class = "mivela_write_error")
  list(rows = rows, seconds = proc.time()[["elapsed"]] - started)
}
