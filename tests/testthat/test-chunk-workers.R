# predict(chunk_size =) when a worker of the plan dies: a classed error whose parent is the
# backend's condition, not the backend's own class. On mirai daemons: each chunk sent once, the
# model once per daemon, and a daemon killed or stopped costs its chunk a retry on another, or
# fails the call in bounded time.

test_that("a worker killed while it scores chunks fails the call with a mivela_worker_error", {
  skip_without_runtime()
  skip_on_os("windows")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  session <- onnx_session(fixture("long_loop_rows.onnx"), threads = 1)
  steps <- data.frame(steps = rep(3000, 8))
  pids <- unlist(future.apply::future_lapply(1:2, function(i) Sys.getpid(), future.scheduling = Inf))
  expect_length(unique(pids), 2)
  system(sprintf("(sleep 0.6; kill -KILL %d)", pids[[1]]), wait = FALSE)
  error <- error_of(predict(session, steps, chunk_size = 1))
  expect_s3_class(error, c("mivela_worker_error", "mivela_error"))
  expect_s3_class(error$parent, "FutureError")
  expect_match(conditionMessage(error), "A worker scoring chunks failed", fixed = TRUE)
})

# What each daemon was sent: tasks and the model's bytes, as it counted them.
daemons_received <- function() {
  counts <- lapply(mirai::everywhere(as.list(mivela:::worker_received))[], as.data.frame)
  counts <- do.call(rbind, counts)
  counts[order(counts$tasks), ]
}

test_that("on mirai daemons, each chunk goes once and the model once per daemon, with the serial result", {
  skip_without_runtime()
  skip_if_not_installed("mirai")
  withr::local_options(mivela.chunk_min_seconds = 0)
  session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
  X <- as.matrix(iris[1:4])
  serial <- predict(session, X)
  mirai::daemons(2)
  on.exit(mirai::daemons(0), add = TRUE)
  for (call in 1:2) {
    expect_identical(predict(session, X, chunk_size = 15), serial)
    received <- daemons_received()
    expect_identical(sum(received$tasks), 10 * call)
    expect_identical(received$model_bytes, c(1, 1))
  }
  # Daemons set again are new: the model goes to each of them once more.
  mirai::daemons(0)
  mirai::daemons(2)
  expect_identical(predict(session, X, chunk_size = 50), serial)
  expect_identical(daemons_received()$model_bytes, c(1, 1))
})

# One case of a daemon that fails while it scores chunks, on two daemons of its own.
chunks_with_fault <- function(session, steps, signal, retries, timeout) {
  mirai::daemons(2)
  on.exit(mirai::daemons(0), add = TRUE)
  pid <- unlist(mirai::everywhere(Sys.getpid())[])[[1]]
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE, after = FALSE)
  # Both daemons are inside a chunk by then.
  system(sprintf("(sleep 0.4; kill -%s %d)", signal, pid), wait = FALSE)
  started <- proc.time()[["elapsed"]]
  result <- tryCatch(predict(session, steps, chunk_size = 1, timeout = timeout, retries = retries), error = identity)
  list(result = result, took = proc.time()[["elapsed"]] - started)
}

test_that("a daemon killed or stopped mid-chunk: the chunk goes to another, or the call fails classed in time", {
  skip_without_runtime()
  skip_if_not_installed("mirai")
  skip_on_os("windows")
  session <- onnx_session(fixture("long_loop_rows.onnx"), threads = 1)
  steps <- data.frame(steps = rep(1500, 8))
  serial <- predict(session, steps)
  timeout <- 2
  # A daemon that dies answers with mirai's error value; one that stops, never: this process
  # gives up on it at the chunk's deadline.
  cases <- list(list(signal = "KILL", retries = 1, parent = NA),
                list(signal = "STOP", retries = 1, parent = NA),
                list(signal = "KILL", retries = 0, parent = "mirai_error"),
                list(signal = "STOP", retries = 0, parent = "mivela_timeout_error"))
  for (case in cases) {
    label <- paste(case$signal, case$retries)
    run <- chunks_with_fault(session, steps, case$signal, case$retries, timeout)
    message(label, ": ", round(run$took, 1), " s")
    expect_lt(run$took, timeout * (case$retries + 1) + 5, label = label)
    if (is.na(case$parent)) {
      expect_identical(run$result, serial, label = paste(label, if (inherits(run$result, "error")) conditionMessage(run$result)))
    } else {
      expect_s3_class(run$result, c("mivela_worker_error", "mivela_error"))
      expect_s3_class(run$result$parent, case$parent)
      expect_match(conditionMessage(run$result), "^The chunk of rows [0-9]+ to [0-9]+ failed on its worker 1 time")
    }
  }
})
