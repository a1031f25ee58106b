# Loading a large model: onnx_session() against RSession$from_path() with the same options, on
# models of 10 MB and 200 MB held in one initializer (made by large-model.py), side by side in
# one run. Each load runs in a fresh process, which loads the model once and reports the load's
# time and its peak resident size (VmHWM): in a process that has loaded and released models
# before, the allocator hands out memory already mapped, and a load's time then says more about
# what came before it than about the load. The processes take turns in interleaved rounds (the
# first of a round rotating), and each ratio is taken within a round before the median.
# Not run by CI: `make bench` (see the Makefile).
#
#   Rscript load.R [pairs]
#   Rscript load.R --fresh <file> <how>   (used by this script: one load, in a fresh process)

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

# One load in this fresh process: its seconds and the process's peak resident size after it, in
# kB. The runtime is started first (a tiny model), as both ways start it; the session stays open.
fresh_load <- function(file, how) {
  invisible(RSession$from_path(system.file("extdata", "linear.onnx", package = "mivela")))
  invisible(gc())
  seconds <- system.time(session <- loaders[[how]](file), gcFirst = FALSE)[["elapsed"]]
  cat(seconds, status_kb("VmHWM"), "\n")
}

in_fresh_process <- function(file, how) {
  rscript <- file.path(R.home("bin"), "Rscript")
  figures <- as.numeric(strsplit(trimws(system2(rscript, c("load.R", "--fresh", file, how), stdout = TRUE)), " +")[[1]])
  c(seconds = figures[[1]], peak_mb = figures[[2]] / 1024)
}

make_model <- function(megabytes) {
  file <- tempfile(sprintf("large-%dmb-", megabytes), fileext = ".onnx")
  status <- system2("/usr/bin/python3", c("large-model.py", megabytes, file))
  if (status != 0 || !file.exists(file)) stop("large-model.py could not make the model")
  file
}

compare_loads <- function(megabytes, pairs) {
  file <- make_model(megabytes)
  on.exit(unlink(file))
  size_mb <- file.size(file) / 2^20
  for (how in names(loaders)) in_fresh_process(file, how)  # warm-up: the file in the page cache
  seconds <- peaks <- matrix(0, pairs, length(loaders), dimnames = list(NULL, names(loaders)))
  for (k in seq_len(pairs)) {
    order <- names(loaders)[(seq_along(loaders) + k - 2) %% length(loaders) + 1]
    for (how in order) {
      figures <- in_fresh_process(file, how)
      seconds[k, how] <- figures[["seconds"]]
      peaks[k, how] <- figures[["peak_mb"]]
    }
  }
  data.frame(model_mb = round(size_mb), from_path_ms = median(seconds[, "from_path"]) * 1e3,
             onnx_session_ms = median(seconds[, "onnx_session"]) * 1e3,
             ratio = median(seconds[, "onnx_session"] / seconds[, "from_path"]),
             path_only_ratio = median(seconds[, "path_only"] / seconds[, "from_path"]),
             from_path_peak_mb = median(peaks[, "from_path"]), onnx_session_peak_mb = median(peaks[, "onnx_session"]),
             path_only_peak_mb = median(peaks[, "path_only"]),
             copies_above = median((peaks[, "onnx_session"] - peaks[, "from_path"]) / size_mb))
}

# What the session cache's key of a file costs beside a load of the same file (from_path_ms):
# the file's stamp (size, modification time, device, inode, change time), and a whole rebuild of
# a saved session of the file alone from the cache, which also reads the file, as every rebuild
# does, to check what it names.
key_cost <- function(megabytes, from_path_ms) {
  file <- make_model(megabytes)
  on.exit(unlink(file))
  stamp_seconds <- system.time(for (i in 1:1000) .Call(mivela:::mivela_file_stamp, file))[["elapsed"]] / 1000
  saved <- serialize(do.call(onnx_session, c(list(file), same_options, keep_bytes = FALSE)), NULL)
  invisible(model_inputs(unserialize(saved)))  # loaded once, then cached
  hit_seconds <- median(replicate(5, system.time(model_inputs(unserialize(saved)))[["elapsed"]]))
  data.frame(model_mb = megabytes, stamp_us = stamp_seconds * 1e6, stamp_share = stamp_seconds * 1e3 / from_path_ms,
             cached_rebuild_ms = hit_seconds * 1e3, cached_rebuild_share = hit_seconds * 1e3 / from_path_ms)
}

benchmark <- function(pairs) {
  cat(sprintf("Loading large models (load averages at the start: %s)\n", paste(readLines("/proc/loadavg"), collapse = " ")))
  results <- rbind(compare_loads(10, pairs), compare_loads(200, max(3, pairs %/% 3)))
  cat("Fresh processes loading the model once, medians over interleaved rounds: load time (ratio = onnx_session()\n",
      "/ from_path(), per round, target <= 1.10; path_only: keep_bytes = FALSE) and peak resident size (VmHWM, MB);\n",
      "copies_above: onnx_session()'s peak above from_path()'s in copies of the model (target <= 1; its bytes are kept)\n",
      sep = "")
  print(format(results, digits = 3), row.names = FALSE)
  large <- results[results$model_mb >= 200, ]
  cat("The cache key of a file beside from_path()'s load of the 200 MB model: its stamp (stamp_share target <= 0.05),\n",
      "and for scale a whole rebuild of a saved keep_bytes = FALSE session found in the cache, which reads and parses\n",
      "the file for the external data it names, as every rebuild of a file does, key or not\n",
      sep = "")
  print(format(key_cost(200, large$from_path_ms[[1]]), digits = 3), row.names = FALSE)
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1 && args[[1]] == "--fresh") {
  fresh_load(args[[2]], args[[3]])
} else {
  benchmark(pairs = if (length(args) >= 1) as.integer(args[[1]]) else 15L)
}
