# Profiling: the runtime's profile of a session's runs as a data frame, its summary and plot.

iris_model <- function() system.file("extdata", "iris_logreg.onnx", package = "mivela")

# A profile file as the runtime writes one: session events, node events with their kernel time,
# and the runs that hold them.
write_profile <- function(events) {
  file <- tempfile(fileext = ".json")
  writeLines(jsonlite::toJSON(events, auto_unbox = TRUE), file)
  file
}
node_event <- function(name, op, ts, dur) {
  list(cat = "Node", name = paste0(name, "_kernel_time"), ts = ts, dur = dur,
       args = list(op_name = op, provider = "CPUExecutionProvider"))
}

test_that("a profiled session's runs come back one row per node event, numbered by run", {
  skip_without_runtime()
  skip_if_not_installed("jsonlite")
  session <- onnx_session(iris_model(), profile = TRUE)
  for (i in 1:3) predict(session, iris[1:5, 1:4])
  profile <- model_profile(session)
  expect_s3_class(profile, c("onnx_profile", "data.frame"), exact = TRUE)
  expect_identical(names(profile), c("node", "op_type", "provider", "start", "duration", "run"))
  expect_true(is.factor(profile$op_type))
  expect_true("Softmax" %in% levels(profile$op_type))
  expect_true(all(profile$provider == "CPUExecutionProvider"))
  expect_true(all(profile$duration >= 0))
  # The same nodes in every run, in order.
  expect_identical(sort(unique(profile$run)), 1:3)
  by_run <- split(profile$node, profile$run)
  expect_identical(by_run[[2]], by_run[[1]])
  expect_identical(by_run[[3]], by_run[[1]])
  expect_true(startsWith(normalizePath(attr(profile, "file")), normalizePath(tempdir())))
  # Profiling ended: the session still scores, and a second profile is refused, naming the first.
  expect_equal(dim(predict(session, iris[1:5, 1:4])), c(5L, 3L))
  again <- error_of(model_profile(session))
  expect_s3_class(again, "mivela_option_error")
  expect_identical(conditionMessage(again), sprintf(paste(
    "The profiling of this session ended with an earlier model_profile(), which read it from %s; runs since",
    "are not profiled. Keep what that call returned, or make a new session with profile = TRUE."), attr(profile, "file")))
})

test_that("each predict() of a profiled session is one run in its profile, a long first run too", {
  skip_without_runtime()
  skip_if_not_installed("jsonlite")
  # Runs of about 50 ms, timed on another session: a run cut to move it to the library's thread
  # would stay in the profile as a run of its own. A session's first run is long, or a short one
  # comes first, whose inputs (one number of steps) are as large as the long runs' own.
  model <- fixture("long_loop.onnx")
  per_step <- system.time(predict(onnx_session(model), 2000))[["elapsed"]] / 2000
  long <- max(20, ceiling(0.05 / per_step))
  for (steps in list(c(long, long, long), c(3, long, long))) {
    session <- onnx_session(model, profile = TRUE)
    for (n in steps) predict(session, n)
    profile <- model_profile(session)
    events <- jsonlite::fromJSON(attr(profile, "file"), simplifyVector = FALSE)
    runs <- sum(vapply(events, function(event) identical(event$name, "model_run"), NA))
    expect_identical(runs, 3L)
    expect_identical(sort(unique(profile$run)), 1:3)
    # The long runs hold the same node events, the runs cut short would hold fewer.
    per_run <- as.vector(table(profile$run))
    expect_identical(per_run[steps == long], rep(max(per_run), sum(steps == long)))
  }
})

test_that("a profile file that is missing, empty or cut short is a write error naming it", {
  skip_without_runtime()
  skip_if_not_installed("jsonlite")
  # The runtime keeps its file open from the start: a file put in its place is what model_profile() reads.
  cases <- list(
    list(damage = function(file) unlink(file), text = "does not exist"),
    list(damage = function(file) { unlink(file); file.create(file) }, text = "is empty"),
    list(damage = function(file) { unlink(file); writeLines('[{"cat": "Node", "na', file) }, text = "is not whole JSON (")
  )
  for (case in cases) {
    dir <- empty_dir()
    session <- onnx_session(iris_model(), profile = file.path(dir, "scoring"))
    predict(session, iris[1:5, 1:4])
    file <- list.files(dir, full.names = TRUE)
    expect_length(file, 1L)
    case$damage(file)
    error <- error_of(model_profile(session))
    expect_s3_class(error, "mivela_write_error")
    expect_match(conditionMessage(error), paste("The profile file", file, case$text), fixed = TRUE)
  }
  # A disk that fills up as the runtime writes the profile, when profiling ends.
  dir <- empty_dir()
  answer <- with_file_limit(sprintf(paste(
    "session <- onnx_session('%s', profile = '%s')",
    "for (i in 1:50) predict(session, iris[1:5, 1:4])",
    "error <- tryCatch(model_profile(session), error = identity)",
    "list(class = class(error), message = conditionMessage(error), size = file.size(list.files('%s', full.names = TRUE)))",
    sep = "; "), iris_model(), file.path(dir, "scoring"), dir), kb = 4)
  expect_true("mivela_write_error" %in% answer$class)
  expect_identical(answer$size, 4096)
  expect_match(answer$message, "is not whole JSON (", fixed = TRUE)
})

test_that("profile = prefix writes the file there; a session that does not profile is refused", {
  skip_without_runtime()
  skip_if_not_installed("jsonlite")
  folder <- tempfile("profiles")
  dir.create(folder)
  session <- onnx_session(iris_model(), profile = file.path(folder, "scoring"))
  expect_match(format(session)[[2]], paste("profiling to", file.path(normalizePath(folder), "scoring")), fixed = TRUE)
  predict(session, iris[1:2, 1:4])
  profile <- model_profile(session)
  expect_true(startsWith(basename(attr(profile, "file")), "scoring"))
  expect_identical(normalizePath(dirname(attr(profile, "file"))), normalizePath(folder))
  for (other in list(onnx_session(iris_model()), RSession$from_path(iris_model()))) {
    error <- error_of(model_profile(other))
    expect_s3_class(error, "mivela_option_error")
    expect_match(conditionMessage(error), "This session does not profile its runs")
  }
})

test_that("the profile's prefix does not travel: a copy elsewhere neither profiles nor names the folder", {
  skip_without_runtime()
  folder <- tempfile("profiles")
  dir.create(folder)
  session <- onnx_session(iris_model(), profile = file.path(folder, "scoring"))
  saved <- serialize(session, NULL)
  expect_false(grepl(basename(folder), rawToChar(saved[saved != 0]), fixed = TRUE, useBytes = TRUE))
  copy <- unserialize(saved)
  predict(copy, iris[1:2, 1:4])
  expect_true(is.na(mivela:::call_native(.Call(mivela:::mivela_session_settings, copy))$profile))
  expect_s3_class(error_of(model_profile(copy)), "mivela_option_error")
})

test_that("the profile reader numbers runs by the runs that span them and keeps only kernel events", {
  skip_if_not_installed("jsonlite")
  file <- write_profile(list(
    list(cat = "Session", name = "model_loading_uri", ts = 0, dur = 50),
    node_event("a", "Conv", 110, 7), node_event("b", "Relu", 120, 3),
    list(cat = "Node", name = "a_fence_before", ts = 109, dur = 0, args = list(op_name = "Conv")),
    list(cat = "Session", name = "model_run", ts = 100, dur = 40),
    node_event("a", "Conv", 210, 9), list(cat = "Node", name = "c_kernel_time", ts = 220, dur = 5),
    list(cat = "Session", name = "model_run", ts = 200, dur = 40),
    "not an event"
  ))
  profile <- mivela:::profile_table(jsonlite::fromJSON(file, simplifyVector = FALSE), file)
  expect_identical(profile$node, c("a", "b", "a", "c"))
  expect_identical(profile$run, c(1L, 1L, 2L, 2L))
  expect_identical(as.character(profile$op_type), c("Conv", "Relu", "Conv", NA))
  expect_identical(profile$duration, c(7, 3, 9, 5))
  totals <- summary(profile)
  expect_s3_class(totals, "summary.onnx_profile")
  expect_identical(totals$op_type, c("Conv", "Relu"))
  expect_identical(totals$calls, c(2L, 1L))
  expect_identical(totals$total, c(16, 3))
  expect_equal(totals$share, c(16, 3) / 19 * 100)
  expect_output(print(totals), "over 2 run\\(s\\)")
  # A file that holds no events gives an empty profile.
  empty <- mivela:::profile_table(list(), "none.json")
  expect_identical(nrow(empty), 0L)
  expect_identical(nrow(summary(empty)), 0L)
})

test_that("plot() draws time by op type and returns the totals", {
  skip_if_not_installed("jsonlite")
  file <- write_profile(list(node_event("a", "Conv", 10, 7000), node_event("b", "Relu", 20, 3000),
                             list(cat = "Session", name = "model_run", ts = 0, dur = 40)))
  profile <- mivela:::profile_table(jsonlite::fromJSON(file, simplifyVector = FALSE), file)
  png <- tempfile(fileext = ".png")
  grDevices::png(png)
  totals <- withVisible(plot(profile))
  grDevices::dev.off()
  expect_false(totals$visible)
  expect_identical(totals$value$total, c(7000, 3000))
  expect_gt(file.size(png), 0)
})

test_that("plot() widens the left margin to its longest op name, and gives the margin back", {
  skip_if_not_installed("jsonlite")
  long <- "AVeryLongCustomOperatorTypeName"
  file <- write_profile(list(node_event("a", long, 10, 7000), node_event("b", "Relu", 20, 3000),
                             list(cat = "Session", name = "model_run", ts = 0, dur = 40)))
  profile <- mivela:::profile_table(jsonlite::fromJSON(file, simplifyVector = FALSE), file)
  seen <- new.env()
  trace("barplot.default", bquote(assign("mai", graphics::par("mai"), envir = .(seen))),
        where = asNamespace("graphics"), print = FALSE)
  on.exit(untrace("barplot.default", where = asNamespace("graphics")), add = TRUE)
  grDevices::png(tempfile(fileext = ".png"))
  before <- graphics::par("mai")
  for (cex in c(1, 1.5)) {
    plot(profile, cex.names = cex)
    expect_gte(seen$mai[2], graphics::strwidth(long, units = "inches", cex = cex))
  }
  after <- graphics::par("mai")
  grDevices::dev.off()
  expect_identical(after, before)
})
