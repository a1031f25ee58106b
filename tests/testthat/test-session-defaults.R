# onnx_session()'s default threads and spinning, chosen for the machine in each process that
# makes or rebuilds a session: never more threads than the cores the process may use, no
# spinning unless those cores are idle, the choice shown, and made again where a session is
# rebuilt. The busy probe is replaced through the mivela.busy_probe option (a function of the
# allowed cores giving how many of them other work keeps busy).

iris_model <- function() system.file("extdata", "iris_logreg.onnx", package = "mivela")
settings_of <- function(session) mivela:::call_native(.Call(mivela:::mivela_session_settings, session))
allowed_cores <- function() min(mivela:::default_threads(), mivela:::call_native(.Call(mivela:::mivela_machine_load))$allowed)

# One CPU this process may run on (CI may itself run pinned to some).
one_cpu <- function() {
  listed <- grep("^Cpus_allowed_list:", readLines("/proc/self/status", warn = FALSE), value = TRUE)
  if (!length(listed)) return("0")
  sub("^([0-9]+).*", "\\1", trimws(sub("^Cpus_allowed_list:", "", listed)))
}

# The CPUs this process may run on (none where /proc does not say).
allowed_cpus <- function() {
  listed <- grep("^Cpus_allowed_list:", readLines("/proc/self/status", warn = FALSE), value = TRUE)
  if (!length(listed)) return(integer())
  unlist(lapply(strsplit(trimws(sub("^Cpus_allowed_list:", "", listed)), ",")[[1]], function(range) {
    ends <- as.integer(strsplit(range, "-")[[1]])
    seq(ends[[1]], ends[[length(ends)]])
  }))
}

# Runs `code` (R source text) in an Rscript pinned to the CPUs `cpus` with taskset; its output lines.
pinned_r <- function(cpus, code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(code, script)
  result <- processx::run("taskset", c("-c", cpus, file.path(R.home("bin"), "Rscript"), script),
                          env = c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)),
                          error_on_status = FALSE, timeout = 60)
  if (result$status != 0) stop("the pinned R process failed: ", result$stderr)
  strsplit(trimws(result$stdout), "\n")[[1]]
}

test_that("the machine's cores and load are read: the allowed cores, how busy they are and from what", {
  load <- mivela:::call_native(.Call(mivela:::mivela_machine_load))
  expect_true(load$allowed >= 1L && load$allowed <= load$online)
  expect_true(load$basis %in% c("CPU times", "the load average", "none"))
  Sys.sleep(0.06)
  # Two calls at least 50 ms apart measure the CPU times between them, within the allowed cores.
  again <- mivela:::call_native(.Call(mivela:::mivela_machine_load))
  if (file.exists("/proc/stat")) expect_identical(again$basis, "CPU times")
  expect_true(is.na(again$busy) || (again$busy >= 0 && again$busy <= again$allowed))
})

test_that("a reading serves the choices of the next 50 ms, and a changed affinity is seen at once", {
  skip_without_runtime()
  skip_if(!nzchar(Sys.which("taskset")) || !file.exists("/proc/stat"), "needs taskset and /proc")
  cpus <- allowed_cpus()
  skip_if(length(cpus) < 2, "needs two CPUs")
  # In a process pinned to two CPUs: two readings by CPU times, one at once after the other,
  # then taskset -p narrows the process to one CPU, and the next choice, at once, sees it.
  lines <- pinned_r(paste(cpus[1:2], collapse = ","), c(
    "load <- function() mivela:::call_native(.Call(mivela:::mivela_machine_load))",
    "invisible(load()); Sys.sleep(0.06)",
    "first <- load(); again <- load()",
    "cat(first$basis, identical(first, again), '\\n')",
    sprintf("invisible(system2('taskset', c('-p', '-c', '%d', Sys.getpid()), stdout = FALSE))", cpus[[1]]),
    "narrowed <- load(); chosen <- mivela:::session_defaults()",
    "cat(first$allowed, narrowed$allowed, chosen$threads, chosen$spinning, '\\n')",
    "cat(chosen$from, '\\n')"))
  expect_identical(lines[[1]], "CPU times TRUE ")
  expect_identical(lines[[2]], "2 1 1 FALSE ")
  expect_match(lines[[3]], "^1 cores for this process")
})

test_that("threads and spinning fit how busy the allowed cores are, never above them", {
  skip_without_runtime()
  allowed <- allowed_cores()
  half <- (allowed + 1L) %/% 2L
  cases <- list(
    # busy cores the probe reports, threads expected, spinning expected
    list(busy = 0, threads = allowed, spinning = allowed > 1),
    list(busy = 0.4, threads = allowed, spinning = allowed > 1),
    # Every core busy: half of them still, since the others' work comes and goes.
    list(busy = allowed, threads = half, spinning = FALSE),
    list(busy = allowed * 10, threads = half, spinning = FALSE),
    # How busy unknown: all of them, and no spinning.
    list(busy = NA_real_, threads = allowed, spinning = FALSE),
    list(busy = "unreadable", threads = allowed, spinning = FALSE)
  )
  # Some busy: threads spin on three quarters of the idle cores, when at least half are idle.
  if (allowed >= 6) {
    cases <- c(cases, list(list(busy = 1, threads = as.integer(floor((allowed - 1) * 3 / 4)), spinning = TRUE),
                           list(busy = allowed - 2, threads = half, spinning = FALSE)))
  }
  for (case in cases) {
    withr::local_options(mivela.busy_probe = function(cores) case$busy)
    settings <- settings_of(onnx_session(iris_model()))
    label <- paste("busy", case$busy, "of", allowed)
    expect_identical(settings$threads, case$threads, label = label)
    expect_identical(settings$spinning, case$spinning, label = label)
    expect_true(settings$threads_by_default && settings$spinning_by_default, label = label)
  }
  # A model whose runs are small (inputs of 2 x 3, fixed) gets one thread that does not spin;
  # given threads are kept, and spinning threads wake at no cost.
  withr::local_options(mivela.busy_probe = function(cores) cores)
  small <- function(...) settings_of(onnx_session(fixture("add_mul.onnx"), dimensions = c(batch = 2), ...))
  expect_identical(small()$threads, 1L)
  expect_identical(small(threads = 2)$threads, 2L)
  expect_identical(small(spinning = TRUE)$threads, half)
  # Given values are kept: spinning is still chosen for the given threads, and never for one.
  withr::local_options(mivela.busy_probe = function(cores) 0)
  expect_identical(settings_of(onnx_session(iris_model(), threads = 1))[c("threads", "spinning")],
                   list(threads = 1L, spinning = FALSE))
  given <- settings_of(onnx_session(iris_model(), threads = "auto", spinning = FALSE))
  expect_identical(given[c("threads", "threads_by_default", "spinning", "spinning_by_default")],
                   list(threads = allowed, threads_by_default = TRUE, spinning = FALSE, spinning_by_default = FALSE))
})

test_that("the choice never takes more cores than taskset gives the process", {
  skip_without_runtime()
  skip_if(!nzchar(Sys.which("taskset")) || parallel::detectCores() < 2, "needs taskset and two cores")
  lines <- pinned_r(one_cpu(), c(
    "library(mivela)",
    "options(mivela.busy_probe = function(cores) 0)",
    "session <- onnx_session(system.file('extdata', 'iris_logreg.onnx', package = 'mivela'))",
    "settings <- mivela:::call_native(.Call(mivela:::mivela_session_settings, session))",
    "cat(mivela:::call_native(.Call(mivela:::mivela_machine_load))$allowed, settings$threads, settings$spinning, '\\n')",
    "cat(format(session)[[2]], '\\n')"))
  expect_identical(strsplit(lines[[1]], " ")[[1]], c("1", "1", "FALSE"))
  expect_match(lines[[2]], "threads 1 (chosen: 1 cores for this process, 0.0 of them busy, by the busy probe)", fixed = TRUE)
})

test_that("a default session's threads stay within the CPUs taskset gives the process", {
  skip_without_runtime()
  skip_if(!nzchar(Sys.which("taskset")), "needs taskset")
  # Two CPUs this process may run on: a runtime left to pick its own thread count pins a pool
  # thread to each of the machine's cores, outside the mask.
  cpus <- allowed_cpus()
  skip_if(length(cpus) < 2, "needs two CPUs")
  mask <- paste(cpus[1:2], collapse = ",")
  lines <- pinned_r(mask, c(
    "library(mivela)",
    "options(mivela.busy_probe = function(cores) 0)",
    "session <- onnx_session(system.file('extdata', 'iris_logreg.onnx', package = 'mivela'))",
    "invisible(predict(session, iris[1:20, 1:4]))",
    "cat(mivela:::call_native(.Call(mivela:::mivela_session_settings, session))$threads, '\\n')",
    "for (task in list.files(sprintf('/proc/%d/task', Sys.getpid()), full.names = TRUE)) {",
    "  cat(sub('^Cpus_allowed_list:[[:space:]]*', '', grep('^Cpus_allowed_list:', readLines(file.path(task, 'status')), value = TRUE)), '\\n')",
    "}"))
  expect_identical(trimws(lines[[1]]), "2")
  # R's thread, the library's and the pool's: each allowed both CPUs and nothing else.
  expect_gt(length(lines), 2L)
  expect_setequal(trimws(lines[-1]), if (cpus[[2]] == cpus[[1]] + 1L) paste(cpus[1:2], collapse = "-") else mask)
})

test_that("print() and summary() show what was chosen and from what", {
  skip_without_runtime()
  allowed <- allowed_cores()
  withr::local_options(mivela.busy_probe = function(cores) 0)
  session <- onnx_session(iris_model())
  expected <- sprintf("threads %d (chosen: %d cores for this process, 0.0 of them busy, by the busy probe)", allowed, allowed)
  expect_match(format(session)[[2]], expected, fixed = TRUE)
  expect_match(format(session)[[2]], sprintf("spinning %s (chosen)", if (allowed > 1) "on" else "off"), fixed = TRUE)
  expect_match(format(summary(session))[[3]], expected, fixed = TRUE)
  # Given threads show no choice; chosen spinning then says what it was chosen from.
  fixed <- format(onnx_session(iris_model(), threads = 1))[[2]]
  expect_match(fixed, "threads 1, ", fixed = TRUE)
  expect_match(fixed, "spinning off (chosen: ", fixed = TRUE)
  expect_match(format(onnx_session(iris_model(), threads = 1, spinning = TRUE))[[2]], "spinning on$")
})

test_that("a session rebuilt chooses again for where it is rebuilt; later copies keep that choice", {
  skip_without_runtime()
  allowed <- allowed_cores()
  skip_if(allowed < 2, "needs two cores")
  onnx_session_cache(release = TRUE)
  withr::local_options(mivela.busy_probe = function(cores) cores)
  session <- onnx_session(iris_model())
  expect_identical(settings_of(session)[c("threads", "spinning")], list(threads = (allowed + 1L) %/% 2L, spinning = FALSE))
  saved <- serialize(session, NULL)
  # The same process once its cores are idle: the copy chooses again.
  options(mivela.busy_probe = function(cores) 0)
  copy <- unserialize(saved)
  expect_equal(predict(copy, iris[1:2, 1:4]), predict(session, iris[1:2, 1:4]))
  expect_identical(settings_of(copy)[c("threads", "spinning")], list(threads = allowed, spinning = TRUE))
  # The model this process loaded serves later copies with the choice it was loaded with, whatever
  # the machine does meanwhile, rather than being loaded again.
  options(mivela.busy_probe = function(cores) cores)
  later <- unserialize(saved)
  expect_equal(predict(later, iris[1:2, 1:4]), predict(session, iris[1:2, 1:4]))
  expect_identical(settings_of(later)[c("threads", "spinning")], list(threads = allowed, spinning = TRUE))
  expect_identical(onnx_session_cache()$uses, 2L)
  onnx_session_cache(release = TRUE)
  # Another process, pinned to one core, chooses for its one core.
  skip_if(!nzchar(Sys.which("taskset")), "needs taskset")
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file), add = TRUE)
  saveRDS(copy, file)
  lines <- pinned_r(one_cpu(), c(
    "options(mivela.busy_probe = function(cores) 0)",
    sprintf("session <- readRDS('%s')", file),
    "invisible(mivela::model_inputs(session))  # rebuilt here",
    "settings <- mivela:::call_native(.Call(mivela:::mivela_session_settings, session))",
    "cat(settings$threads, settings$spinning, '\\n')"))
  expect_identical(lines, "1 FALSE")
})

test_that("threads and spinning take \"auto\", and refuse what is neither that nor a value", {
  skip_without_runtime()
  cases <- list(
    list(list(threads = "all"), 'Option threads must be "auto", NULL or a whole number from 1 to'),
    list(list(threads = c("auto", "auto")), 'Option threads must be "auto", NULL or a whole number'),
    list(list(threads = 0), 'Option threads must be "auto", NULL or a whole number'),
    list(list(spinning = "on"), 'Option spinning must be "auto", NULL, TRUE or FALSE'),
    list(list(spinning = NA), 'Option spinning must be "auto", NULL, TRUE or FALSE')
  )
  for (case in cases) {
    error <- error_of(do.call(onnx_session, c(list(iris_model()), case[[1]])))
    expect_s3_class(error, "mivela_option_error")
    expect_match(conditionMessage(error), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
  # A record whose spinning is NA leaves it to the process; one without it keeps the runtime's.
  record <- mivela:::call_native(.Call(mivela:::mivela_session_record, onnx_session(iris_model(), spinning = TRUE)))
  record$options$spinning <- NA
  onnx_session_cache(release = TRUE)
  withr::local_options(mivela.busy_probe = function(cores) cores)
  copy <- mivela:::call_native(.Call(mivela:::mivela_session_unloaded, record))
  expect_equal(dim(predict(copy, iris[1:2, 1:4])), c(2L, 3L))
  expect_identical(settings_of(copy)[c("spinning", "spinning_by_default")], list(spinning = FALSE, spinning_by_default = TRUE))
})
