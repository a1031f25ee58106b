# install_onnx_runtime() stopped from outside: an interrupt reaches the user as R's interrupt and
# leaves the runtime that was installed; an install that is killed leaves files that the next
# install removes; a source that would block forever is refused at once. The installs run in
# child processes (callr), which the tests interrupt or kill while the trial of a library whose
# loading takes a minute (stubs/slow_load.c) runs.

# Installs `source` into `dest` in a child process, which answers "interrupt", "finished" or the
# error's class.
start_install <- function(dest, source) {
  callr::r_bg(function(dest, source) {
    tryCatch({
      mivela::install_onnx_runtime(dest, source = source, quiet = TRUE)
      "finished"
    }, interrupt = function(condition) "interrupt", error = function(e) class(e)[[1]])
  }, args = list(dest, source), libpath = .libPaths(), env = c(callr::rcmd_safe_env(), ORT_DYLIB_PATH = ""))
}

# The pid of the trial that the install into `dest` runs, once it runs (NA after 60 seconds).
trial_pid <- function(dest) {
  deadline <- Sys.time() + 60
  while (Sys.time() < deadline) {
    pid_file <- Sys.glob(file.path(dest, ".onnxruntime-*", "pid"))
    if (length(pid_file) == 1 && length(pid <- readLines(pid_file, warn = FALSE)) == 1) return(as.integer(pid))
    Sys.sleep(0.05)
  }
  NA_integer_
}

# The library and record in `dest`, by checksum.
installed_state <- function(dest) {
  files <- c(platform$file, paste0(platform$file, ".dcf"))
  stats::setNames(tools::md5sum(file.path(dest, files)), files)
}

# The install of the real runtime that the interrupted or killed installs must leave as it was.
installed_before <- function() {
  dest <- empty_dir()
  suppressMessages(install_onnx_runtime(dest, source = real_archive("release")))
  list(dest = dest, state = installed_state(dest))
}

test_that("an interrupt during the trial reaches the user as an interrupt, stops the trial and keeps the old runtime", {
  skip_on_os("windows")
  skip_without_runtime()
  local_runtime_setting()
  before <- installed_before()
  process <- start_install(before$dest, build_archive(stub_library("slow"), "release", "tgz", version = "1.31.0"))
  pid <- trial_pid(before$dest)
  expect_false(is.na(pid))
  Sys.sleep(0.5)
  interrupted <- Sys.time()
  process$interrupt()
  process$wait(20000)
  expect_identical(process$get_result(), "interrupt")
  expect_lt(as.numeric(difftime(Sys.time(), interrupted, units = "secs")), 10)
  expect_identical(mivela:::process_running(pid), FALSE)
  expect_identical(snapshot(before$dest), before$state)
  expect_identical(list.files(before$dest, all.files = TRUE, no.. = TRUE), sort(names(before$state)))
})

test_that("what a killed install leaves is removed by the next install, and nothing of a running one", {
  skip_on_os("windows")
  skip_without_runtime()
  local_runtime_setting()
  before <- installed_before()
  dest <- before$dest
  # Each install removes what the one killed before it left.
  for (signal in c(tools::SIGKILL, tools::SIGTERM)) {
    process <- start_install(dest, build_archive(stub_library("slow"), "release", "tgz", version = "1.31.0"))
    pid <- trial_pid(dest)
    process$signal(signal)
    process$wait(10000)
    tools::pskill(pid, tools::SIGKILL)
  }
  killed <- list.files(dest, pattern = "^\\.onnxruntime-", all.files = TRUE)
  expect_length(killed, 1)
  expect_identical(installed_state(dest), before$state)

  # Leftovers of other kinds: names without owner that earlier versions used, old and recent, a
  # folder whose owner runs, one made after the install started, and folders of another
  # machine, recent and old.
  running <- callr::r_bg(function() Sys.sleep(60))
  defer(function() running$kill(), environment())
  host <- mivela:::host_tag()
  other <- paste0(ifelse(substr(host, 1, 1) == "0", "1", "0"), substr(host, 2, 8))
  hour <- 3600
  planted <- list(
    list(name = ".onnxruntime-1a2b3c4d5e", age = hour, removed = TRUE),
    list(name = ".onnxruntime-1a2b3c4d5f", age = 60, removed = FALSE),
    list(name = sprintf(".onnxruntime-%s-%d-a1b2c3", host, running$get_pid()), age = hour, removed = FALSE),
    list(name = sprintf(".onnxruntime-%s-%d-a1b2c4", host, 2^22 + 17), age = -hour, removed = FALSE),
    list(name = sprintf(".onnxruntime-%s-%d-a1b2c5", other, 17), age = hour, removed = FALSE),
    list(name = sprintf(".onnxruntime-%s-%d-a1b2c6", other, 17), age = 50 * hour, removed = TRUE)
  )
  for (leftover in planted) {
    path <- file.path(dest, leftover$name)
    writeLines("left", path)
    Sys.setFileTime(path, Sys.time() - leftover$age)
  }
  messages <- messages_of(install_onnx_runtime(dest, source = real_archive("release")))
  removed <- c(killed, vapply(Filter(function(leftover) leftover$removed, planted), `[[`, "", "name"))
  expect_match(messages, sprintf("Removed %d files left by an install that was stopped", length(removed)), all = FALSE)
  kept <- vapply(Filter(function(leftover) !leftover$removed, planted), `[[`, "", "name")
  expect_setequal(list.files(dest, pattern = "^\\.", all.files = TRUE, no.. = TRUE), kept)
  expect_identical(installed_state(dest), before$state)
})

test_that("a FIFO or a device as source is refused at once instead of blocking", {
  skip_on_os("windows")
  fifo <- file.path(empty_dir(), "onnxruntime.tgz")
  expect_identical(system2("mkfifo", shQuote(fifo)), 0L)
  sources <- c(fifo, file_url(fifo), "/dev/zero")
  dest <- empty_dir()
  # A child process with a deadline, so that a source that blocks fails the test instead of hanging it.
  errors <- in_child(function(sources, dest) {
    lapply(sources, function(source) {
      tryCatch(mivela::install_onnx_runtime(dest, source = source), error = function(e) c(class(e)[[1]], conditionMessage(e)))
    })
  }, list(sources, dest), timeout = 30)
  for (i in seq_along(sources)) {
    expect_identical(errors[[i]][[1]], "mivela_source_error", label = sources[[i]])
    expect_match(errors[[i]][[2]], "is empty, or not a regular file (such as a FIFO or a device)", fixed = TRUE, label = sources[[i]])
  }
  expect_identical(list.files(dest, all.files = TRUE, no.. = TRUE), character())
})
