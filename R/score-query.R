#' Score the rows of a database query in batches, appending the outputs to a table
#'
#' `predict_query()` runs `query` on a DBI connection, fetches its rows a batch at a time
#' ([DBI::dbSendQuery()], [DBI::dbFetch()] with `n = batch_rows`), scores each batch with
#' [predict()][predict.RSession] and appends the outputs (beside the columns of `keep`) to
#' `table`, which is made if it is not there. Each partition's rows are appended in one
#' transaction, so a partition that fails leaves none of its rows in `table`.
#'
#' A DBI connection serves one open result at a time, so outputs written back through `con` are
#' kept in a temporary file until the partition's rows are all read, and appended then. Give
#' `connect`, a function of no arguments that opens a new connection to the same database, to
#' have them appended as they come through a connection of their own (PostgreSQL, say).
#'
#' With `partitions`, conditions of SQL such as `"id < 5000"` and `"id >= 5000"`, the query's rows
#' are scored a partition at a time, each as `SELECT * FROM (query) AS q WHERE condition`; with
#' mirai daemons or a future plan set, each partition goes to a worker, which opens its own
#' connections with `connect` (required there) and appends to `table` itself, as
#' [predict_files()] describes for files (deadlines, `retries`, `mivela_worker_error`).
#'
#' @inheritParams predict_files
#' @param con A DBI connection.
#' @param query The query of the rows to score (SQL).
#' @param table The name of the table the outputs are appended to.
#' @param partitions `NULL` for the whole query at once, or SQL conditions that split its rows.
#' @param connect `NULL`, or a function of no arguments that returns a new DBI connection to
#'   the same database.
#' @param columns The columns of the query given to the model, in order; `NULL` for every
#'   column that is not in `keep`.
#' @return A data frame with one row per partition: `partition` (its condition, or `NA`),
#'   `rows` and `seconds`.
#' @examplesIf !is.na(onnx_runtime_path()) && requireNamespace("RSQLite", quietly = TRUE)
#' session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
#' con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
#' DBI::dbWriteTable(con, "flowers", cbind(id = 1:150, iris[1:4]))
#' predict_query(session, con, "SELECT * FROM flowers", "scores", batch_rows = 40, keep = "id",
#'               partitions = c("id <= 75", "id > 75"))
#' head(DBI::dbReadTable(con, "scores"))
#' DBI::dbDisconnect(con)
#' @export
predict_query <- function(session, con, query, table, batch_rows = 65536L, columns = NULL, keep = NULL,
                          partitions = NULL, connect = NULL, timeout = NULL, retries = 1L) {
  ready_session(session)
  need_package("DBI", "predict_query()")
  check_query_arguments(query, table, batch_rows, columns, keep, partitions, connect, retries)
  if (!is.null(timeout)) run_settings_timeout(timeout)
  queries <- if (is.null(partitions)) query else sprintf("SELECT * FROM (%s) AS q WHERE %s", query, partitions)
  tasks <- lapply(queries, function(q) {
    list(input = q, query = q, table = table, columns = columns, keep = keep, batch_rows = batch_rows,
         timeout = timeout, outputs = model_output_names(session), connect = connect,
         kind = model_column_kind(session))
  })
  backend <- partition_backend()
  if (backend != "local" && is.null(connect)) {
    mivela_stop("predict_query() on workers needs `connect`: each worker opens its own connections with it.",
                "mivela_option_error")
  }
  results <- if (backend == "local") {
    progress <- partition_progress(length(tasks))
    lapply(tasks, function(task) {
      value <- score_query_rows(session, task, con, function(rows) progress(rows = rows))
      progress(file = TRUE)
      value
    })
  } else {
    score_partitions(session, tasks, "score_query_task", NULL, timeout, retries, length(tasks))
  }
  data.frame(partition = if (is.null(partitions)) NA_character_ else partitions,
             rows = vapply(results, function(r) as.numeric(r$rows), 0),
             seconds = vapply(results, function(r) as.numeric(r$seconds), 0), stringsAsFactors = FALSE)
}

check_query_arguments <- function(query, table, batch_rows, columns, keep, partitions, connect, retries) {
  option_stop <- function(text) mivela_stop(text, "mivela_option_error")
  one_text <- function(value) is.character(value) && length(value) == 1L && !is.na(value) && nzchar(value)
  if (!one_text(query)) option_stop("query must be one text of SQL.")
  if (!one_text(table)) option_stop("table must be the name of a table.")
  if (!is_whole_number(batch_rows, 1)) option_stop("batch_rows must be a whole number of rows, at least 1.")
  for (names in list(columns, keep, partitions)) {
    if (!is.null(names) && (!is.character(names) || anyNA(names) || !length(names))) {
      option_stop("columns, keep and partitions must be NULL or texts.")
    }
  }
  if (!is.null(connect) && !is.function(connect)) option_stop("connect must be NULL or a function that opens a connection.")
  retries_arg(retries)
}

# A partition on a worker: its own connections, one to read and one to write.
score_query_task <- function(session, task, progress = function(...) NULL) {
  con <- task$connect()
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  score_query_rows(session, task, con, progress)
}

# The rows of the task's query, scored a batch at a time and appended in one transaction. A
# connection holds one open result at a time (a write would close it), so outputs that go back
# through the connection read from are kept in a spool file until the query's rows are all read.
score_query_rows <- function(session, task, con, progress) {
  started <- proc.time()[["elapsed"]]
  writer <- if (is.null(task$connect)) con else task$connect()
  if (!identical(writer, con)) on.exit(DBI::dbDisconnect(writer), add = TRUE)
  spool <- if (identical(writer, con)) tempfile("mivela-spool") else NULL
  if (!is.null(spool)) on.exit(unlink(spool), add = TRUE)
  append <- function(frame) {
    if (DBI::dbExistsTable(writer, task$table)) DBI::dbAppendTable(writer, task$table, frame) else
      DBI::dbWriteTable(writer, task$table, frame)
  }
  # Begun before the query's result is open.
  if (is.null(spool)) DBI::dbBegin(writer)
  result <- tryCatch(DBI::dbSendQuery(con, task$query), error = function(e) query_stop(task, "could not be run.", e))
  rows <- 0
  spooled <- if (!is.null(spool)) file(spool, "wb")
  scored <- tryCatch({
    repeat {
      batch <- tryCatch(DBI::dbFetch(result, n = task$batch_rows), error = function(e) query_stop(task, "could not be fetched.", e))
      if (!nrow(batch)) break
      columns <- if (is.null(task$columns)) setdiff(names(batch), task$keep) else task$columns
      frame <- query_outputs(session, task, batch, columns)
      if (is.null(spool)) append(frame) else serialize(frame, spooled)
      rows <- rows + nrow(batch)
      progress(rows = nrow(batch))
      if (DBI::dbHasCompleted(result)) break
    }
    TRUE
  }, error = identity, interrupt = identity, finally = {
    DBI::dbClearResult(result)
    if (!is.null(spooled)) close(spooled)
  })
  if (!isTRUE(scored)) {
    if (is.null(spool)) DBI::dbRollback(writer)
    stop(scored)
  }
  if (is.null(spool)) {
    DBI::dbCommit(writer)
  } else {
    spooled <- file(spool, "rb")
    on.exit(close(spooled), add = TRUE, after = FALSE)
    DBI::dbWithTransaction(writer, for (k in seq_len(ceiling(rows / task$batch_rows))) append(unserialize(spooled)))
  }
  list(rows = rows, seconds = proc.time()[["elapsed"]] - started)
}

query_outputs <- function(session, task, batch, columns) {
  check_query_columns(task, batch, columns)
  values <- tryCatch(predict(session, batch[columns], timeout = task$timeout),
                     mivela_input_validation_error = function(e) query_stop(task, paste("has rows the model does not take:", conditionMessage(e)), e, class = "mivela_column_error"))
  frame <- output_frame(values, task$outputs)
  if (length(task$keep)) frame <- cbind(batch[task$keep], frame)
  frame
}

check_query_columns <- function(task, batch, columns) {
  missing <- setdiff(c(columns, task$keep), names(batch))
  if (length(missing)) query_stop(task, sprintf("has no column %s.", quote_name(missing[[1L]])), class = "mivela_column_error")
  kinds <- column_kind(vapply(batch[columns], function(column) class(column)[[1L]], ""))
  wrong <- columns[!is.na(task$kind) & kinds != task$kind]
  if (length(wrong)) {
    query_stop(task, sprintf("has the column %s as %s, where %s are needed.", quote_name(wrong[[1L]]),
                             kind_words(kinds[[match(wrong[[1L]], columns)]]), kind_words(task$kind)),
               class = "mivela_column_error")
  }
}

query_stop <- function(task, what, parent = NULL, class = "mivela_query_error") {
  mivela_stop(sprintf("The query %s %s", quote_name(task$query), what), c(class, "mivela_query_error"), parent = parent)
}
