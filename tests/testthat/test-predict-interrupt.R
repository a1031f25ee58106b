# A long predict() stopped by R's interrupt: the interrupt reaches the user as R's interrupt
# condition within about half a second while the runtime is inside one long run, everything the
# call held is released, and the session scores right afterwards. run() keeps running to its
# end. Each call runs in a child process (callr), which the test interrupts as Ctrl-C would
# (SIGINT) once the run has started; long_loop.onnx runs as many short steps as asked for.

# The mean that long_loop.onnx gives for `steps` steps, computed in R.
long_loop_mean <- function(steps) {
  block <- function(f) matrix(f(0:255), 16, byrow = TRUE)
  w <- kronecker(matrix(1, 16, 16), block(function(i) cos(0.37 * i) / 16))
  state <- kronecker(matrix(1, 16, 16), block(function(i) sin(0.11 * i)))
  for (k in seq_len(steps)) state <- tanh(state %*% w)
  mean(state)
}

# The probe into the loaded library that `make test` builds, or "" (then the registry is not read).
probe_path <- function() {
  probe <- Sys.getenv("MIVELA_PROBE")
  if (nzchar(probe) && !file.exists(probe)) stop("MIVELA_PROBE names a file that is not there: ", probe)
  probe
}

# Starts a child that scores `steps = 3`, then calls `call` for a run of about `seconds`, and
# creates the file `started` just before that call: "predict" with the plain value (straight to
# the native routine), "predict_list" with a list named by input (R's checks first), or "run".
# With `first`, the long run is the session's first: the short one and the timing are made on
# another session. It answers with what happened and when: the condition caught, or the value
# and when it came back.
start_long_call <- function(call, seconds, started, first = FALSE) {
  callr::r_bg(function(model, call, seconds, started, probe, first) {
    library(mivela)
    registry <- function() NA_real_
    if (nzchar(probe)) {
      dyn.load(probe)
      loaded <- getLoadedDLLs()[["mivela"]][["path"]]
      registry <- function() .Call("mivela_probe_counts", loaded)[["registry"]]
    }
    session <- RSession$from_path(model)
    timing <- if (first) RSession$from_path(model) else session
    short <- predict(timing, 3)
    per_step <- system.time(predict(timing, 1000))[["elapsed"]] / 1000
    steps <- max(1000, ceiling(seconds / per_step))
    score <- switch(call, predict = function() predict(session, steps),
                    predict_list = function() predict(session, list(steps = steps)),
                    run = function() session$run(list(steps = steps))$y)
    value <- NULL
    returned <- NULL
    caught <- NULL
    noted <- function(condition) caught <<- list(class = class(condition), at = Sys.time())
    before <- registry()
    file.create(started)
    began <- Sys.time()
    if (call == "run") {
      # R raises the interrupt wherever it next looks after run() returns: noted, and resumed.
      withCallingHandlers({
        value <- score()
        returned <- Sys.time()
        Sys.sleep(2)
      }, interrupt = function(i) {
        noted(i)
        invokeRestart("resume")
      })
    } else {
      tryCatch({
        value <- score()
        returned <- Sys.time()
        Sys.sleep(10)  # an interrupt that R still holds is raised here
      }, interrupt = noted, error = function(e) caught <<- list(class = class(e), message = conditionMessage(e)))
    }
    list(caught = caught, value = value, returned = returned, began = began, planned = steps * per_step,
         registry_change = registry() - before, short = short, again = predict(session, 3), steps = steps)
  }, args = list(normalizePath(fixture("long_loop.onnx")), call, seconds, started, probe_path(), first),
     libpath = .libPaths(), env = c(callr::rcmd_safe_env(), MIVELA_PROBE = ""))
}

# Interrupts the call of a child from start_long_call() `after` seconds into its run; the
# child's answer, with the time the interrupt was sent.
interrupt_long_call <- function(call, seconds, after = 0.5, first = FALSE) {
  started <- tempfile("started")
  process <- start_long_call(call, seconds, started, first)
  on.exit(process$kill())
  deadline <- Sys.time() + 60
  while (!file.exists(started) && process$is_alive() && Sys.time() < deadline) Sys.sleep(0.02)
  expect_true(file.exists(started))
  Sys.sleep(after)
  sent <- Sys.time()
  process$interrupt()
  process$wait(60000)
  c(process$get_result(), list(sent = sent))
}

seconds_between <- function(from, to) as.numeric(difftime(to, from, units = "secs"))

test_that("an interrupt stops predict() inside a long run within about half a second, as R's interrupt", {
  skip_on_os("windows")
  skip_without_runtime()
  # After a short run, and as the session's first run (made on the library's thread from its start).
  for (first in c(FALSE, TRUE)) {
    answer <- interrupt_long_call("predict", seconds = 20, first = first)
    # The run would have gone on for many seconds more: an interrupt that waited for its end fails.
    expect_gt(answer$planned - seconds_between(answer$began, answer$sent), 10)
    expect_null(answer$value)
    expect_identical(answer$caught$class, c("interrupt", "condition"))
    # Half a second is the aim; the slack is for a loaded machine.
    expect_lt(seconds_between(answer$sent, answer$caught$at), 2)
    # The same process scores right afterwards, with the session that was interrupted.
    expect_equal(answer$short, long_loop_mean(3), tolerance = 1e-5)
    expect_identical(answer$again, answer$short)
  }
})

test_that("an interrupted predict() of a list leaves the registry of protected R values as it found it", {
  skip_on_os("windows")
  skip_without_runtime()
  if (!nzchar(probe_path())) skip("the probe into the loaded library is not built (make test builds it)")
  answer <- interrupt_long_call("predict_list", seconds = 20)
  expect_identical(answer$caught$class, c("interrupt", "condition"))
  expect_lt(seconds_between(answer$sent, answer$caught$at), 2)
  expect_identical(answer$registry_change, 0)
})

test_that("run() is not stopped by the interrupt: it runs to its end and R raises the interrupt after it", {
  skip_on_os("windows")
  skip_without_runtime()
  answer <- interrupt_long_call("run", seconds = 3)
  expect_identical(answer$caught$class, c("interrupt", "condition"))
  expect_length(answer$value, 1)
  expect_true(is.finite(answer$value))
  # It kept running for seconds after the interrupt was sent, and the interrupt came after it.
  expect_gt(seconds_between(answer$sent, answer$returned), 1)
  expect_gt(seconds_between(answer$sent, answer$caught$at), 1)
})

test_that("a run the runtime refuses fails on the library's thread as it does on R's thread", {
  skip_without_runtime()
  refused <- function() {
    session <- mivela::RSession$from_path(normalizePath(file.path("fixtures", "dynamic_reshape.onnx")))
    # A shape the values cannot take, then a run that succeeds: the session is still usable.
    error <- tryCatch(predict(session, list(x = 1:6, shape = c(4, 4))), error = identity)
    list(class = class(error), message = conditionMessage(error), after = predict(session, list(x = 1:6, shape = c(2, 3))))
  }
  here <- local({ old <- setwd(test_path()); on.exit(setwd(old)); refused() })
  # MIVELA_INLINE_RUN_MS = 0: every run of predict() crosses to the library's thread.
  there <- in_child(function(dir, refused) { setwd(dir); refused() }, list(normalizePath(test_path()), refused),
                    env = c(MIVELA_INLINE_RUN_MS = "0"))
  expect_match(here$message, "^Inference failed: Inference execution failed: ")
  expect_identical(there, here)
})

test_that("setTimeLimit() ends a long predict() with R's own error, which tryCatch(error =) catches", {
  skip_without_runtime()
  answer <- in_child(function(model) {
    library(mivela)
    session <- RSession$from_path(model)
    per_step <- system.time(predict(session, 1000))[["elapsed"]] / 1000
    began <- Sys.time()
    caught <- tryCatch({
      setTimeLimit(elapsed = 0.5, transient = TRUE)
      predict(session, ceiling(20 / per_step))
      "finished"
    }, error = function(e) conditionMessage(e), interrupt = function(i) "interrupt")
    setTimeLimit()
    list(caught = caught, took = as.numeric(difftime(Sys.time(), began, units = "secs")), again = predict(session, 3))
  }, list(normalizePath(fixture("long_loop.onnx"))), timeout = 120)
  expect_match(answer$caught, "reached elapsed time limit")
  expect_lt(answer$took, 5)
  expect_equal(answer$again, long_loop_mean(3), tolerance = 1e-5)
})
