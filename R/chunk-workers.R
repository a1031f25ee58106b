# What chunked scoring (R/parallel.R) asks of the workers beyond its chunks: which form of the
# model goes with a call's first round, and the class of a worker's failure.

# The first chunked call of a session sends the model's bytes with its chunks: workers hardly
# ever hold a model they were never sent, and a key that misses would send every chunk twice.
# Later calls send the key alone; a worker that lost the model (one that restarted) misses, and
# only its chunks go again, with the bytes.
first_round_model <- function(model, signature) {
  if (session_cache_size() == 0L || is.null(signature$sent$workers_hold)) model$bytes() else model$key
}

workers_hold_model <- function(signature) signature$sent$workers_hold <- TRUE

# A worker that died or could not be reached fails the call with a mivela error whose parent is
# the backend's condition; the package's own errors, raised on a worker, stay as they are.
chunk_worker_call <- function(expr) {
  withCallingHandlers(expr, error = function(e) {
    if (!inherits(e, "mivela_error") && inherits(e, "FutureError")) {
      mivela_stop(sprintf("A worker scoring chunks failed: %s", conditionMessage(e)), "mivela_worker_error", parent = e)
    }
  })
}
