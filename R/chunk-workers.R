# What chunked scoring (R/parallel.R) asks of the workers beyond its chunks: which form of the
# model goes with a call's first round, and the class of a worker's failure.

# The first chunked call of a session sends the model's bytes with its chunks: workers hardly
# ever hold a model they were never sent, and a key that misses would send every chunk twice.
# Later calls send the key alone; a worker that lost the model (one that restarted) misses, and
# only its chunks go again, with the bytes.
first_round_model <- function(model, signature) {
  if (session_cache_size() == 0L || is.null(signature$sent$workers_hold)) model$bytes() else model$key
}

workers_hold_model <- function(signature, pool = TRUE) signature$sent$workers_hold <- pool

# Whether the workers of `pool` (worker_pool()) may lack the model: none of the session's
# calls has sent it to them.
workers_new <- function(signature, pool) !identical(signature$sent$workers_hold, pool)

# What tells the backend's workers from those of another: mirai daemons set again (at another
# address) are new; a future plan's workers are taken as the same.
worker_pool <- function(backend) if (backend == "mirai") mirai::status()$daemons else TRUE

# A worker that died or could not be reached fails the call with a mivela error whose parent is
# the backend's condition; the package's own errors, raised on a worker, stay as they are.
chunk_worker_call <- function(expr) {
  withCallingHandlers(expr, error = function(e) {
    if (!inherits(e, "mivela_error") && inherits(e, "FutureError")) {
      mivela_stop(sprintf("A worker scoring chunks failed: %s", conditionMessage(e)), "mivela_worker_error", parent = e)
    }
  })
}

# Chunks on mirai daemons, each a task of its own, through the loop that scores partitions
# (run_on_workers()): on daemons new to the session the first chunk of each carries the model's
# bytes, so the first call sends every chunk once; this process keeps each chunk's deadline, so that a
# daemon stopped or cut off costs its chunk `timeout` (and a little more, see chunk_grace) and
# the chunk goes to another, up to `retries` times.
chunks_on_daemons <- function(model, chunks, whole, split, options, ranges, retries, signature) {
  tasks <- lapply(seq_along(chunks), function(k) {
    # Row numbers in full: format() would write the chunk from row 100,000 as 1e+05.
    list(label = sprintf("The chunk of rows %.0f to %.0f", as.double(ranges$firsts[[k]]), as.double(ranges$firsts[[k]] + ranges$counts[[k]] - 1)),
         chunk = chunks[[k]], whole = whole, split = split, options = options)
  })
  step <- if (requireNamespace("progressr", quietly = TRUE)) progressr::progressor(steps = length(chunks)) else function(...) NULL
  timeout <- options$run$timeout
  pool <- worker_pool("mirai")
  parts <- run_on_workers(tasks, "score_chunk_task", list(key = model$key, drop = NULL, bytes = NULL), model$bytes, "mirai",
                          if (is.null(timeout)) NULL else timeout + chunk_grace(timeout), retries,
                          function(rows = 0, file = FALSE) if (file) step(), workers_new(signature, pool))
  workers_hold_model(signature, pool)
  parts
}

# A chunk's worker stops its run at `timeout` itself and answers with a mivela_timeout_error,
# as serial scoring would; this process gives up on the worker a little later, for the time
# the chunk and its answer take to travel.
chunk_grace <- function(timeout) max(1, timeout / 4)

score_chunk_task <- function(session, task) score_chunk(session, task$whole, task$split, task$chunk, task$options)

retries_arg <- function(retries) {
  if (!is_whole_number(retries, 0)) mivela_stop("retries must be a whole number, 0 or more.", "mivela_option_error")
  as.integer(retries)
}
