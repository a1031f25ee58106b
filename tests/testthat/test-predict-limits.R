# predict()'s settings for its runs: a time limit (timeout), the runs' tag (run_tag) and values
# for the initializers a run may override (initializers).

# Steps of long_loop.onnx that take about `seconds` in this process.
steps_for <- function(session, seconds) {
  per_step <- system.time(predict(session, 2000))[["elapsed"]] / 2000
  max(2000, ceiling(seconds / per_step))
}

test_that("a run that outlasts timeout is stopped inside the model's Loop, and the session scores on", {
  skip_without_runtime()
  session <- onnx_session(fixture("long_loop.onnx"))
  short <- predict(session, 3)
  steps <- steps_for(session, 30)
  # Twice: the first long run begins on R's thread (its input is as large as the short run's), the
  # next on the library's thread.
  for (attempt in 1:2) {
    took <- system.time(error <- error_of(predict(session, steps, timeout = 0.5)))[["elapsed"]]
    expect_s3_class(error, c("mivela_timeout_error", "mivela_error"))
    expect_match(conditionMessage(error), "predict() stopped at its time limit of 0.5 s (timeout)", fixed = TRUE)
    # A run of 30 s stopped at 0.5 s; the slack is for a loaded machine.
    expect_lt(took, 5)
    expect_identical(predict(session, 3), short)
  }
  # A limit the run keeps to changes nothing.
  expect_identical(predict(session, 3, timeout = 60), short)
  expect_identical(predict(session, list(steps = 3), timeout = 60, run_tag = "short"), short)
})

test_that("timeout stops a session's first run, which is long, and the session scores on", {
  skip_without_runtime()
  timing <- onnx_session(fixture("long_loop.onnx"))
  short <- predict(timing, 3)
  steps <- steps_for(timing, 30)
  for (make in list(function(file) onnx_session(file), function(file) RSession$from_path(file))) {
    session <- make(fixture("long_loop.onnx"))
    took <- system.time(error <- error_of(predict(session, steps, timeout = 0.5)))[["elapsed"]]
    expect_s3_class(error, c("mivela_timeout_error", "mivela_error"))
    expect_match(conditionMessage(error), "predict() stopped at its time limit of 0.5 s (timeout)", fixed = TRUE)
    expect_lt(took, 5)
    expect_equal(predict(session, 3), short, tolerance = 1e-5)
  }
})

test_that("the limit is per call across a fixed batch's runs, and per chunk with chunk_size", {
  skip_without_runtime()
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  session <- onnx_session(fixture("long_loop_rows.onnx"))  # a fixed batch of 1: one run per row
  steps <- steps_for(onnx_session(fixture("long_loop.onnx")), 0.25)
  rows <- rep(steps, 10)
  # Ten runs of 0.25 s: each keeps to 2 s, the call does not.
  took <- system.time(error <- error_of(predict(session, rows, timeout = 2)))[["elapsed"]]
  expect_s3_class(error, "mivela_timeout_error")
  expect_lt(took, 2 + 1.5)
  # A chunk of one row has the whole limit from when it is taken up (a sequential plan scores
  # the chunks here, through the same scorer that workers use).
  expected <- predict(session, rows[1:2])
  scored <- predict(session, rows, chunk_size = 1, timeout = 2)
  expect_identical(scored, rep(expected[[1]], 10))
})

test_that("timeout and run_tag take what they say, and refuse the rest with option errors", {
  skip_without_runtime()
  session <- shipped_session("iris_logreg")
  X <- as.matrix(iris[1:3, 1:4])
  cases <- list(
    list(list(timeout = 0), "Option timeout must be NULL or a number of seconds, more than 0 (and at most 1e9); it is num 0."),
    list(list(timeout = -1), "it is num -1"),
    list(list(timeout = NA_real_), "it is num NA"),
    list(list(timeout = Inf), "it is num Inf"),
    list(list(timeout = c(1, 2)), "it is num [1:2] 1 2"),
    list(list(timeout = "2"), "it is chr \"2\""),
    list(list(timeout = as.difftime(2, units = "mins")), "Option timeout must be NULL or a number of seconds"),
    list(list(run_tag = NA_character_), "Option run_tag must be NULL or one text; it is chr NA."),
    list(list(run_tag = c("a", "b")), "Option run_tag must be NULL or one text"),
    list(list(run_tag = 1), "Option run_tag must be NULL or one text")
  )
  for (case in cases) {
    error <- error_of(do.call(predict, c(list(session, X), case[[1]])))
    expect_s3_class(error, c("mivela_option_error", "mivela_error"))
    expect_match(conditionMessage(error), case[[2]], fixed = TRUE, info = case[[2]])
  }
  expected <- predict(session, X)
  expect_identical(predict(session, X, timeout = 30L, run_tag = "caf\u00e9 \u2615"), expected)
  expect_identical(predict(session, X, run_tag = ""), expected)
})

test_that("the runtime's log shows the runs under the tag given", {
  skip_without_runtime()
  skip_if_not_installed("callr")
  log_file <- tempfile(fileext = ".log")
  callr::r(function(model) {
    session <- mivela::onnx_session(model)
    invisible(predict(session, matrix(1, 1, 4), run_tag = "scoring-run-42"))
  }, args = list(system.file("extdata", "iris_logreg.onnx", package = "mivela")), libpath = .libPaths(),
  env = c(callr::rcmd_safe_env(), ORT_LOG = "verbose"), stderr = log_file)
  # "Running with tag: <tag>" is the runtime's own line for a tagged run.
  expect_true(any(grepl("Running with tag: scoring-run-42", readLines(log_file), fixed = TRUE)))
})
