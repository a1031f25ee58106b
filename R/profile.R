#' The profile of a session's runs
#'
#' A session made with `onnx_session(..., profile = TRUE)` (or `profile = "prefix"`) has the
#' runtime time every operator of every run. `model_profile()` ends the profiling, reads the file
#' the runtime wrote, and returns one row per node event. Profiling ends once: later runs are
#' not profiled, and a second call is an error that names the file the first one read (keep
#' what the first call returned). A profile file that is missing or incomplete (the runtime
#' writes it when profiling ends, and cannot say when a full disk stops it) is an error of class
#' `mivela_write_error` naming the file.
#'
#' @param session A session made by [onnx_session()] with `profile`.
#' @return A data frame of class `onnx_profile` with one row per node event: `node` (the node's
#'   name), `op_type` (a factor), `provider` (the runtime's name of the provider that ran it),
#'   `start` (microseconds since profiling began), `duration` (microseconds) and `run` (1 for
#'   the first run profiled, and so on). The file it was read from is its attribute `file`.
#'   `summary()` totals time by op type; `plot()` draws it.
#' @seealso [onnx_session()]; the vignette shows a profile.
#' @examplesIf !is.na(onnx_runtime_path()) && requireNamespace("jsonlite", quietly = TRUE)
#' path <- system.file("extdata", "iris_logreg.onnx", package = "mivela")
#' session <- onnx_session(path, profile = TRUE)
#' for (i in 1:3) predict(session, iris[, 1:4])
#' profile <- model_profile(session)
#' head(profile)
#' summary(profile)
#' plot(profile)
#' @export
model_profile <- function(session) {
  ready_session(session)
  need_package("jsonlite", "model_profile() (reading the runtime's profile)")
  ended <- call_native(.Call(mivela_session_end_profiling, session))
  if (is.na(ended$file)) {
    mivela_stop(paste("This session does not profile its runs: make it with onnx_session(..., profile = TRUE)",
                      "(a copy rebuilt in another process does not profile)."), "mivela_option_error")
  }
  # A second call could only read the same runs again: the runtime profiles none after the first.
  if (ended$ended_before) {
    mivela_stop(sprintf(paste("The profiling of this session ended with an earlier model_profile(), which read it from %s;",
                              "runs since are not profiled. Keep what that call returned, or make a new session with",
                              "profile = TRUE."), ended$file), "mivela_option_error")
  }
  profile_table(read_profile(ended$file), ended$file)
}

# The events of the runtime's profile file. The runtime gives its name even when it could not
# write it, so a missing, empty or cut-short file is an error that says so.
read_profile <- function(file) {
  damaged <- function(cause, parent = NULL) {
    mivela_stop(sprintf(paste("The profile file %s %s: the runtime could not write it in full (a full disk,",
                              "a folder that changed), or it was changed since."), file, cause),
                "mivela_write_error", parent)
  }
  size <- file.size(file)
  if (is.na(size)) damaged("does not exist")
  if (size == 0) damaged("is empty")
  events <- tryCatch(jsonlite::parse_json(rawToChar(readBin(file, "raw", size))), error = function(error) {
    damaged(sprintf("is not whole JSON (%s)", sub("\n.*", "", conditionMessage(error))), error)
  })
  events
}

# The node events of the runtime's profile (a list of events), each with the run it falls in:
# a run's "model_run" event spans its nodes.
profile_table <- function(events, file) {
  if (!is.list(events)) events <- list()
  field <- function(list, name, type) {
    vapply(list, function(event) {
      value <- if (is.list(event)) event[[name]]
      if (length(value) != 1L || !is.atomic(value)) return(type)
      storage.mode(value) <- typeof(type)
      value
    }, type, USE.NAMES = FALSE)
  }
  categories <- field(events, "cat", NA_character_)
  names <- field(events, "name", NA_character_)
  nodes <- events[categories %in% "Node" & endsWith(names, "_kernel_time") & !is.na(names)]
  args <- lapply(nodes, function(event) if (is.list(event$args)) event$args else list())
  starts <- field(nodes, "ts", NA_real_)
  runs <- sort(field(events[categories %in% "Session" & names %in% "model_run"], "ts", NA_real_))
  table <- data.frame(
    node = sub("_kernel_time$", "", field(nodes, "name", NA_character_)),
    op_type = factor(field(args, "op_name", NA_character_)),
    provider = field(args, "provider", NA_character_),
    start = starts,
    duration = field(nodes, "dur", NA_real_),
    run = if (length(runs)) pmax(findInterval(starts, runs), 1L) else rep(1L, length(nodes)),
    stringsAsFactors = FALSE
  )
  structure(table, class = c("onnx_profile", "data.frame"), file = file)
}

#' @rdname model_profile
#' @param object,x A profile from `model_profile()`.
#' @param ... Not used by `summary()`; passed to [graphics::barplot()] by `plot()`.
#' @return `summary()`: a data frame of class `summary.onnx_profile` with one row per op type,
#'   most time first: `op_type`, `calls`, `total` and `mean` (microseconds) and `share` of the
#'   total time (percent).
#' @export
summary.onnx_profile <- function(object, ...) {
  table <- as.data.frame(unclass(object), stringsAsFactors = FALSE)
  op_type <- droplevels(table$op_type)
  total <- tapply(table$duration, op_type, sum)
  calls <- tapply(table$duration, op_type, length)
  if (!length(total)) total <- calls <- numeric()
  result <- data.frame(op_type = names(total), calls = as.integer(calls), total = as.numeric(total),
                       mean = as.numeric(total) / as.integer(calls), stringsAsFactors = FALSE)
  result$share <- if (nrow(result)) 100 * result$total / sum(result$total) else numeric()
  result <- result[order(-result$total), , drop = FALSE]
  rownames(result) <- NULL
  structure(result, class = c("summary.onnx_profile", "data.frame"), runs = length(unique(table$run)))
}

#' @rdname model_profile
#' @export
print.summary.onnx_profile <- function(x, ...) {
  cat(sprintf("Time by op type over %d run(s), in microseconds:\n", attr(x, "runs")))
  shown <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  shown$share <- sprintf("%.1f%%", shown$share)
  print(shown, row.names = FALSE, digits = 4)
  invisible(x)
}

#' @rdname model_profile
#' @export
plot.onnx_profile <- function(x, ...) {
  totals <- summary(x)
  # The op names stand left of the bars: widen the left margin to the longest, so none is cut.
  labels <- rev(as.character(totals$op_type))
  margins <- graphics::par("mai")
  cex <- list(...)$cex.names
  if (is.null(cex)) cex <- graphics::par("cex.axis")
  needed <- max(0, graphics::strwidth(labels, units = "inches", cex = cex)) + 0.3
  old <- graphics::par(mai = c(margins[1], max(margins[2], needed), margins[3:4]))
  on.exit(graphics::par(old))
  graphics::barplot(rev(totals$total) / 1000, names.arg = labels, horiz = TRUE, las = 1,
                    xlab = "milliseconds", main = "Time by op type", ...)
  invisible(totals)
}
