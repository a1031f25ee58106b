# Loading a large model: onnx_session() against RSession$from_path() with the same options, on
# models of 10 MB and 200 MB held in one initializer (made by large-model.py), side by side in
# one run: load times in interleaved pairs (the first of a pair alternating, the ratio taken
# within each pair), and the peak resident size (VmHWM) of fresh processes that load the model
# once. Not run by CI: `make bench` (see the Makefile).
#
#   Rscript load.R [pairs]
#   Rscript load.R --memory <file> <how>   (used by this script: one load in a fresh process)

library(mivela)

# RSession$from_path()'s fixed settings, given to onnx_session().
same_options <- list(threads = 1L, optimization = "basic", arena = FALSE)

loaders <- list(
  from_path = function(file) RSession$from_path(file),
  onnx_session = function(file) do.call(onnx_session, c(list(file), same_options)),
  path_only = function(file) do.call(onnx_session, c(list(file), same_options, keep_bytes = FALSE))
)

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

# The peak resident size of this process after one load, in kB. The runtime is started first
# (a tiny model), as both ways start it; the session stays open.
peak_after_load <- function(file, how) {
  invisible(RSession$from_path(system.file("extdata", "linear.onnx", package = "mivela")))
  invisible(gc())
  session <- loaders[[how]](file)
  cat(status_kb("VmHWM"), "\n")
}

fresh_peak_mb <- function(file, how) {
  rscript <- file.path(R.home("bin"), "Rscript")
  as.numeric(system2(rscript, c("load.R", "--memory", file, how), stdout = TRUE)) / 1024
}

make_model <- function(megabytes) {
  file <- tempfile(sprintf("large-%dmb-", megabytes), fileext = ".onnx")
  status <- system2("/usr/bin/python3", c("large-model.py", megabytes, file))
  if (status != 0 || !file.exists(file)) stop("large-model.py could not make the model")
  file
}

load_seconds <- function(load, file) {
  invisible(gc())
  elapsed <- system.time(session <- load(file), gcFirst = FALSE)[["elapsed"]]
  close(session)
  elapsed
}

compare_loads <- function(megabytes, pairs) {
  file <- make_model(megabytes)
  on.exit(unlink(file))
  size_mb <- file.size(file) / 2^20
  for (how in names(loaders)) load_seconds(loaders[[how]], file)  # warm-up: the file in the page cache
  times <- matrix(0, pairs, length(loaders), dimnames = list(NULL, names(loaders)))
  for (k in seq_len(pairs)) {
    order <- names(loaders)[(seq_along(loaders) + k - 2) %% length(loaders) + 1]
    for (how in order) times[k, how] <- load_seconds(loaders[[how]], file)
  }
  peaks <- vapply(names(loaders), function(how) fresh_peak_mb(file, how), 0)
  data.frame(model_mb = round(size_mb), from_path_ms = median(times[, "from_path"]) * 1e3,
             onnx_session_ms = median(times[, "onnx_session"]) * 1e3,
             ratio = median(times[, "onnx_session"] / times[, "from_path"]),
             path_only_ratio = median(times[, "path_only"] / times[, "from_path"]),
             from_path_peak_mb = peaks[["from_path"]], onnx_session_peak_mb = peaks[["onnx_session"]],
             path_only_peak_mb = peaks[["path_only"]],
             copies_above = (peaks[["onnx_session"]] - peaks[["from_path"]]) / size_mb)
}

benchmark <- function(pairs) {
  cat(sprintf("Loading large models (load averages at the start: %s)\n", paste(readLines("/proc/loadavg"), collapse = " ")))
  results <- rbind(compare_loads(10, pairs), compare_loads(200, max(3, pairs %/% 3)))
  cat("Median load times over interleaved pairs (ratio = onnx_session() / from_path(), per pair, target <= 1.10;\n",
      "path_only: keep_bytes = FALSE). Peak resident size (VmHWM, MB) of a fresh process loading the model once;\n",
      "copies_above: onnx_session()'s peak above from_path()'s in copies of the model (target <= 1; its bytes are kept)\n",
      sep = "")
  print(format(results, digits = 3), row.names = FALSE)
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1 && args[[1]] == "--memory") {
  peak_after_load(args[[2]], args[[3]])
} else {
  benchmark(pairs = if (length(args) >= 1) as.integer(args[[1]]) else 15L)
}
