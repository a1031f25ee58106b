# run() against the runtime used directly from C++ (direct.cpp) on the same data and session
# settings, side by side in one run: per-call overhead (identity, one float), a batch of 256
# through a small MLP, and 2^24 values through ReLU (conversion and memory). Not run by CI:
# `make bench` (see the Makefile).
#
#   Rscript bench.R <direct program> [pairs]
#   Rscript bench.R --memory <case>    (used by this script: one call in a fresh process)
#
# The machine may be busy, so the two sides take turns: batch after batch, each run() batch right
# after a direct batch, and the ratio is taken within each pair before the median.

library(mivela)

fixtures <- file.path("..", "tests", "testthat", "fixtures")
cases <- list(
  identity = list(model = "identity.onnx", dim = 1L, calls = 2000),
  mlp = list(model = "mlp.onnx", dim = c(256L, 64L), calls = 200),
  relu = list(model = "relu.onnx", dim = 2L^24, calls = 1)
)

# The runtime mivela itself would open, so both sides use the same library.
runtime_library <- function() {
  path <- onnx_runtime_path()
  if (is.na(path)) stop(attr(path, "reason"))
  path
}

model_path <- function(case) file.path(fixtures, case$model)

# The values direct.cpp makes: ((i %% 1000) - 500) / 250 for i = 0, 1, ..., in storage order,
# which the runtime reads as row-major: both sides hand it the same tensor.
case_input <- function(case) {
  values <- ((seq_len(prod(case$dim)) - 1) %% 1000 - 500) / 250
  list(x = if (length(case$dim) > 1) array(values, case$dim) else values)
}

source("timing.R")

start_direct <- function(direct, name) {
  processx::process$new(direct, c(runtime_library(), model_path(cases[[name]]), name, "serve"),
                         stdin = "|", stdout = "|", stderr = "")
}

direct_batch <- function(process, calls) {
  process$write_input(paste0(calls, "\n"))
  repeat {
    process$poll_io(-1)
    line <- process$read_output_lines(n = 1)
    if (length(line) == 1) return(setNames(as.numeric(strsplit(line, " ")[[1]]), c("wall", "cpu")))
    if (!process$is_alive()) stop("the direct program stopped")
  }
}

compare_times <- function(direct, name, pairs) {
  case <- cases[[name]]
  session <- RSession$from_path(model_path(case))
  inputs <- case_input(case)
  output_length <- length(session$run(inputs)[[1]])  # also the warm-up
  process <- start_direct(direct, name)
  on.exit(process$kill())
  run <- base <- alloc <- matrix(0, pairs, 2, dimnames = list(NULL, c("wall", "cpu")))
  for (k in seq_len(pairs)) {
    base[k, ] <- direct_batch(process, case$calls)
    run[k, ] <- time_batch(function() session$run(inputs), case$calls) * 1e9
  }
  # Apart from the pairs, so that its garbage does not land in run()'s batches.
  for (k in seq_len(pairs)) alloc[k, ] <- time_batch(function() numeric(output_length), case$calls) * 1e9
  data.frame(case = name,
             run_us = median(run[, "wall"]) / 1e3, direct_us = median(base[, "wall"]) / 1e3,
             ratio = median(run[, "wall"] / base[, "wall"]),
             run_cpu_us = median(run[, "cpu"]) / 1e3, direct_cpu_us = median(base[, "cpu"]) / 1e3,
             cpu_ratio = median(run[, "cpu"] / base[, "cpu"]),
             above_direct_us = median(run[, "wall"] - base[, "wall"]) / 1e3,
             r_alloc_us = median(alloc[, "wall"]) / 1e3)
}

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

# How far one run() lifts the peak resident size above the size just before it, in kB. The
# peak is reset first, so that loading the model and making the data do not count.
memory_rise <- function(name) {
  case <- cases[[name]]
  session <- RSession$from_path(model_path(case))
  inputs <- case_input(case)
  invisible(gc())
  cat("5", file = "/proc/self/clear_refs")
  before <- status_kb("VmRSS")
  result <- session$run(inputs)
  cat(status_kb("VmHWM") - before, "\n")
}

compare_memory <- function(direct, name) {
  rscript <- file.path(R.home("bin"), "Rscript")
  run_kb <- as.numeric(system2(rscript, c("bench.R", "--memory", name), stdout = TRUE))
  direct_kb <- as.numeric(system2(direct, c(runtime_library(), model_path(cases[[name]]), name, "memory"),
                                  stdout = TRUE))
  float_copy_mb <- prod(cases[[name]]$dim) * 4 / 2^20
  cat(sprintf("\nPeak resident size rise over one call on %s (MB): run %.0f, direct %.0f, difference %.0f ",
              name, run_kb / 1024, direct_kb / 1024, (run_kb - direct_kb) / 1024),
      sprintf("(one float copy of the input is %.0f)\n", float_copy_mb), sep = "")
}

benchmark <- function(direct, pairs) {
  times <- do.call(rbind, lapply(names(cases), function(name) {
    compare_times(direct, name, if (name == "relu") max(3, pairs %/% 3) else pairs)
  }))
  cat("Median per call over interleaved batches (microseconds; ratio = run / direct, taken per pair;\n",
      "r_alloc = R alone making a fresh double vector as long as the output, which run() must return):\n", sep = "")
  print(format(times, digits = 3, scientific = FALSE), row.names = FALSE)
  compare_memory(direct, "relu")
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1 && args[[1]] == "--memory") {
  memory_rise(args[[2]])
} else {
  benchmark(direct = args[[1]], pairs = if (length(args) >= 2) as.integer(args[[2]]) else 15L)
}
