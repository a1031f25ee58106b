# predict(chunk_size =) when a worker of the plan dies: a classed error whose parent is the
# backend's condition, not the backend's own class.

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
