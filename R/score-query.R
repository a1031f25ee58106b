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
#' A database that takes one writer at a time (SQLite) cannot have every worker append: with
#' `writer = "caller"`, the default for a SQLite connection, workers read and score their
#' partitions through `connect` and hand the outputs back, and this process appends each
#' partition's rows through `con` in one transaction as they come (so it holds the outputs of
#' the partitions that have come back and are not appended yet, at most one partition's each).
#' Connections to SQLite wait up to a minute for each other's locks instead of failing with
#' "database is locked". `writer = "workers"`, the default for other databases, has each worker
#' append through a connection of its own; on SQLite each partition then takes the database's
#' write lock for the whole of its scoring (its transaction is begun `IMMEDIATE`), so the
#' workers' partitions are scored one after another.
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
#' @param writer Who appends the outputs to `table` when partitions go to workers: `"workers"`,
#'   `"caller"`, or `NULL` for `"caller"` on SQLite and `"workers"` otherwise.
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
                          partitions = NULL, connect = NULL, timeout = NULL, retries = 1L, writer = NULL) {
  ready_session(session)
  need_package("DBI", "predict_query()")
  check_query_arguments(query, table, batch_rows, columns, keep, partitions, connect, retries)
  writer <- query_writer(writer, con)
  if (!is.null(timeout)) run_settings_timeout(timeout)
  queries <- if (is.null(partitions)) query else sprintf("SELECT * FROM (%s) AS q WHERE %s", query, partitions)
  tasks <- lapply(queries, function(q) {
    list(input = q, query = q, table = table, columns = columns, keep = keep, batch_rows = batch_rows,
         timeout = timeout, outputs = model_output_names(session), connect = connect,
         kind = model_column_kind(session), writer = writer)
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
    deliver <- if (writer == "caller") function(value) {
      # Each partition's rows in one transaction, as they come.
      waits <- sqlite_patience(con)
      on.exit(waits(), add = TRUE)
      DBI::dbWithTransaction(con, for (frame in value$frames) append_rows(con, table, frame))
      value$frames <- NULL
      value
    } else identity
    score_partitions(session, tasks, "score_query_task", NULL, timeout, retries, length(tasks), deliver)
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

# Who appends the outputs: the workers, each through a connection of its own, or this process,
# through `con`, with the outputs the workers hand back. SQLite takes one writer at a time: its
# workers would write one after another, so this process writes.
query_writer <- function(writer, con) {
  if (is.null(writer)) return(if (inherits(con, "SQLiteConnection")) "caller" else "workers")
  if (!is.character(writer) || length(writer) != 1L || !writer %in% c("workers", "caller")) {
    mivela_stop('writer must be NULL, "workers" or "caller".', "mivela_option_error")
  }
  writer
}

# A partition on a worker: its own connections, one to read and, where the workers write, one to
# write; otherwise its outputs go back to the caller.
score_query_task <- function(session, task, progress = function(...) NULL) {
  con <- task$connect()
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  sqlite_patience(con)
  task$hand_back <- task$writer == "caller"
  score_query_rows(session, task, con, progress)
}

# A SQLite connection waits for the locks of others (the caller appending while workers read)
# rather than failing with "database is locked" at once; the function returned restores its wait.
sqlite_patience <- function(con, seconds = 60) {
  if (!inherits(con, "SQLiteConnection")) return(function() NULL)
  old <- DBI::dbGetQuery(con, "PRAGMA busy_timeout")[[1L]]
  DBI::dbExecute(con, sprintf("PRAGMA busy_timeout = %d", as.integer(seconds * 1000)))
  function() DBI::dbExecute(con, sprintf("PRAGMA busy_timeout = %d", as.integer(old)))
}

# A transaction of appends. SQLite's is begun IMMEDIATE, taking the database's one write lock at
# once (waited for, see sqlite_patience()): a deferred one that read first could not take it
# after another writer's commit, and would fail with "database is locked".
begin_writes <- function(writer) {
  if (inherits(writer, "SQLiteConnection")) DBI::dbExecute(writer, "BEGIN IMMEDIATE") else DBI::dbBegin(writer)
}

end_writes <- function(writer, how) {
  if (inherits(writer, "SQLiteConnection")) DBI::dbExecute(writer, how) else if (how == "COMMIT") DBI::dbCommit(writer) else DBI::dbRollback(writer)
}

append_rows <- function(writer, table, frame) {
  if (DBI::dbExistsTable(writer, table)) DBI::dbAppendTable(writer, table, frame) else DBI::dbWriteTable(writer, table, frame)
}

# The rows of the task's query, scored a batch at a time and appended in one transaction. A
# connection holds one open result at a time (a write would close it), so outputs that go back
# through the connection read from are kept in a spool file until the query's rows are all read.
score_query_rows <- function(session, task, con, progress) {
  started <- proc.time()[["elapsed"]]
  hand_back <- isTRUE(task$hand_back)
  writer <- if (hand_back || is.null(task$connect) || task$writer == "caller") con else task$connect()
  if (!identical(writer, con)) {
    on.exit(DBI::dbDisconnect(writer), add = TRUE)
    sqlite_patience(writer)
  }
  spool <- if (!hand_back && identical(writer, con)) tempfile("mivela-spool") else NULL
  if (!is.null(spool)) on.exit(unlink(spool), add = TRUE)
  append <- function(frame) append_rows(writer, task$table, frame)
  frames <- list()
  direct <- !hand_back && is.null(spool)
  # Begun before the query's result is open.
  if (direct) begin_writes(writer)
  result <- tryCatch(DBI::dbSendQuery(con, task$query), error = function(e) query_stop(task, "could not be run.", e))
  rows <- 0
  spooled <- if (!is.null(spool)) file(spool, "wb")
  scored <- tryCatch({
    repeat {
      batch <- tryCatch(DBI::dbFetch(result, n = task$batch_rows), error = function(e) query_stop(task, "could not be fetched.", e))
      if (!nrow(batch)) break
      columns <- if (is.null(task$columns)) setdiff(names(batch), task$keep) else task$columns
      frame <- query_outputs(session, task, batch, columns)
      if (hand_back) frames[[length(frames) + 1L]] <- frame else if (direct) append(frame) else serialize(frame, spooled)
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
    if (direct) end_writes(writer, "ROLLBACK")
    stop(scored)
  }
  if (hand_back) return(list(rows = rows, seconds = proc.time()[["elapsed"]] - started, frames = frames))
  if (direct) {
    end_writes(writer, "COMMIT")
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
