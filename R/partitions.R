# Scoring partitions (a file, a part of a query) in this process or on workers: mirai daemons when
# they are set, else the workers of a future plan. A partition travels as a small task (names
# and counts) with the model's key; a worker that lacks the model reads it from the saved session
# the call left in a folder every host sees (`drop`), or, where there is none, gets the
# model's bytes with its first task of the session's first call on these workers; a worker that
# lacks it all the same (one that restarted) answers with a miss and gets the bytes with the
# task again. This process keeps each partition's
# deadline, gives the partition of a worker that died, stopped or ran out of time to another
# (`retries`), and raises the worker's own mivela errors as they are.

score_partitions <- function(session, tasks, fun, drop, timeout, retries, files, deliver = identity) {
  progress <- partition_progress(files)
  backend <- partition_backend()
  if (backend == "local") {
    work <- get(fun, mode = "function")
    return(lapply(tasks, function(task) {
      value <- work(session, task, function(rows) progress(rows = rows))
      progress(file = TRUE)
      value
    }))
  }
  signature <- session_signature(session)
  model <- model_for_workers(session, signature)
  shared <- list(key = model$key, drop = NULL, bytes = NULL)
  if (!is.null(drop)) {
    shared$drop <- file.path(drop, sprintf(".mivela-model-%d-%s.rds", Sys.getpid(), paste(sample(letters, 8), collapse = "")))
    saveRDS(model$bytes(), paste0(shared$drop, ".part"))
    file.rename(paste0(shared$drop, ".part"), shared$drop)
    on.exit(unlink(shared$drop), add = TRUE)
  }
  pool <- worker_pool(backend)
  results <- run_on_workers(tasks, fun, shared, model$bytes, backend, timeout, retries, progress,
                            is.null(drop) && workers_new(signature, pool), deliver)
  workers_hold_model(signature, pool)
  results
}

partition_backend <- function() {
  if (isNamespaceLoaded("mirai") && mirai::daemons_set() && mirai::status()$connections > 0L) return("mirai")
  if (isNamespaceLoaded("future") && !inherits(future::plan("next"), "uniprocess")) return("future")
  "local"
}

# What a worker runs for a task: the task scored with the model it holds, finds in the folder
# of the call, or was sent; a miss when it has none of them. The package's own errors come back
# as values, to be raised by the caller as they are; anything else is the worker's fault.
run_partition <- function(fun, task, model, cache_size) {
  note_received("tasks")
  session <- partition_session(model, cache_size)
  if (is.null(session)) return(chunk_miss)
  tryCatch(list(value = get(fun, mode = "function")(session, task)),
           mivela_error = function(e) structure(list(condition = e), class = "mivela_partition_failure"))
}

partition_session <- function(model, cache_size) {
  found <- chunk_session(model$key, cache_size)
  if (!is.null(found)) return(found)
  sent <- if (!is.null(model$bytes)) model$bytes else if (!is.null(model$drop) && file.exists(model$drop)) readRDS(model$drop)
  if (is.null(sent)) return(NULL)
  note_received("model_bytes")
  ready_session(sent, cache_size)
  sent
}

# The loop that keeps at most one task per worker running, checks each against its deadline,
# and hands failed tasks out again. Bounded: each task runs at most retries + 1 times (misses
# aside, at most one per task), each for at most `timeout` seconds. A task given up on is left
# to its worker until the call ends: a stopped worker stays busy in the backend's eyes, so
# that the tasks given out again go to the others, and it counts as a worker taken.
run_on_workers <- function(tasks, fun, shared, bytes, backend, timeout, retries, progress, first_bytes = FALSE,
                           deliver = identity) {
  launch <- if (backend == "mirai") mirai_launch else future_launch
  cache_size <- session_cache_size()
  results <- vector("list", length(tasks))
  failures <- integer(length(tasks))
  sent_bytes <- logical(length(tasks))
  pending <- seq_along(tasks)
  running <- list()
  abandoned <- list()
  on.exit(for (job in c(running, abandoned)) job$stop(), add = TRUE)
  # Workers that keep no model get the bytes with every task. Workers new to the call's session
  # get them with the first task each: the first tasks are one per worker, as each goes to a
  # worker that is free.
  if (cache_size == 0L && is.null(shared$drop)) shared$bytes <- bytes()
  if (first_bytes) sent_bytes[seq_len(min(length(tasks), worker_slots(backend)))] <- TRUE
  start <- function(i) {
    model <- shared
    if (sent_bytes[[i]]) model$bytes <- bytes()
    c(list(task = i, started = proc.time()[["elapsed"]]), launch$start(fun, tasks[[i]], model, cache_size))
  }
  waiting <- NULL
  fail <- function(i, parent) {
    failures[[i]] <<- failures[[i]] + 1L
    if (failures[[i]] > retries) worker_stop(tasks[[i]], parent, retries)
    pending <<- c(pending, i)
  }
  while (length(pending) || length(running)) {
    abandoned <- Filter(function(job) is.null(job$answer()), abandoned)
    slots <- worker_slots(backend) - length(abandoned)
    while (length(pending) && length(running) < slots && launch$free()) {
      running[[length(running) + 1L]] <- start(pending[[1L]])
      pending <- pending[-1L]
    }
    left <- list()
    for (job in running) {
      answer <- job$answer()
      if (is.null(answer)) {
        if (!is.null(timeout) && proc.time()[["elapsed"]] - job$started > timeout) {
          abandoned[[length(abandoned) + 1L]] <- job
          fail(job$task, errorCondition(sprintf("The worker gave no answer within %s seconds.", format(timeout)),
                                        class = c("mivela_timeout_error", "mivela_error")))
        } else {
          left[[length(left) + 1L]] <- job
        }
      } else if (inherits(answer, "condition")) {
        fail(job$task, answer)
      } else if (inherits(answer, "mivela_chunk_miss") && !sent_bytes[[job$task]]) {
        # Again with the bytes, at once: the worker that missed is free, and takes it unless
        # another is free at this moment too.
        sent_bytes[[job$task]] <- TRUE
        left[[length(left) + 1L]] <- start(job$task)
      } else if (inherits(answer, "mivela_partition_failure")) {
        stop(answer$condition)
      } else if (inherits(answer, "mivela_chunk_miss")) {
        fail(job$task, errorCondition("The worker could not load the model it was sent.", class = "mivela_model_load_error"))
      } else {
        results[[job$task]] <- deliver(answer$value)
        progress(rows = answer$value$rows, file = TRUE)
      }
    }
    running <- left
    # Workers all held by tasks given up on: the next task waits for one no longer than its
    # own deadline.
    if (length(running) || !length(pending)) waiting <- NULL else if (is.null(waiting)) waiting <- proc.time()[["elapsed"]]
    if (!is.null(waiting) && !is.null(timeout) && proc.time()[["elapsed"]] - waiting > timeout) {
      worker_stop(tasks[[pending[[1L]]]], errorCondition(sprintf("No worker was free for %s seconds.", format(timeout)),
                                                         class = c("mivela_timeout_error", "mivela_error")), retries)
    }
    if (length(running) || length(pending)) Sys.sleep(0.01)
  }
  results
}

worker_stop <- function(task, parent, retries) {
  what <- if (is.null(task$label)) sprintf("The partition %s", quote_name(task$input)) else task$label
  mivela_stop(sprintf("%s failed on its worker %d time(s), its retries used up: %s",
                      what, retries + 1L, conditionMessage(parent)),
              "mivela_worker_error", parent = parent)
}

worker_slots <- function(backend) {
  if (backend == "mirai") max(1L, mirai::status()$connections) else max(1L, future::nbrOfWorkers())
}

# What this process was sent as a worker: tasks, and a model's bytes (with a task, or read from
# the call's folder), counted where they arrive.
worker_received <- new.env(parent = emptyenv())
worker_received$tasks <- 0
worker_received$model_bytes <- 0
note_received <- function(what) worker_received[[what]] <- worker_received[[what]] + 1

# A started task: `answer()` gives NULL while it runs, then its value or the backend's condition;
# `stop()` ends it where the backend can.
mirai_launch <- list(
  free = function() TRUE,
  start = function(fun, task, model, cache_size) {
    # The function travels as a reference to the package's namespace, which the worker loads.
    job <- mirai::mirai(run(fun, task, model, cache_size), run = run_partition, fun = fun, task = task, model = model, cache_size = cache_size)
    list(answer = function() {
      if (mirai::unresolved(job)) return(NULL)
      value <- job$data
      if (mirai::is_error_value(value)) {
        # mirai's classes stay on `value`: its methods for them read attributes this condition lacks
        # (conditionMessage() of a miraiError would be NULL, and the worker error's text empty).
        return(errorCondition(sprintf("mirai answered with its error value %s.", as.character(value)), class = "mirai_error", value = value))
      }
      value
    }, stop = function() mirai::stop_mirai(job))
  }
)

# A future's worker cannot be stopped; it is left to finish (what it writes is whole: outputs are
# renamed when complete). A future is made only when a worker is free, as making one otherwise
# waits for a worker.
future_launch <- list(
  free = function() future::nbrOfFreeWorkers() > 0L,
  start = function(fun, task, model, cache_size) {
    job <- future::future(run(fun, task, model, cache_size),
                          globals = list(run = run_partition, fun = fun, task = task, model = model, cache_size = cache_size),
                          packages = "mivela", seed = NULL)
    # A worker that died shows as an error of resolved() as well as of value().
    list(answer = function() tryCatch(if (future::resolved(job)) future::value(job), error = identity),
         stop = function() NULL)
  }
)

# Progress through progressr when it is there: files done, and rows in the message.
partition_progress <- function(files) {
  if (!requireNamespace("progressr", quietly = TRUE)) return(function(...) NULL)
  step <- progressr::progressor(steps = files)
  rows_done <- 0
  files_done <- 0
  function(rows = 0, file = FALSE) {
    rows_done <<- rows_done + rows
    files_done <<- files_done + file
    step(amount = as.numeric(file), message = sprintf("%d of %d files, %s rows", files_done, files,
                                                      format(rows_done, big.mark = ",", scientific = FALSE)))
  }
}
