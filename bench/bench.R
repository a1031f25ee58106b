# run() against the runtime used directly from C++ (direct.cpp) on the same data and session
# settings, side by side in one run: per-call overhead (identity, one float), a batch of 256
# through a small MLP, and 2^24 values through ReLU (conversion and memory). Then predict()
# against the runtime used directly on models of other element types (Float64, Int64 token ids,
# String), and the peak memory of a large predict(). Not run by CI: `make bench` (see the
# Makefile).
#
#   Rscript bench.R <direct program> [pairs]
#   Rscript bench.R --memory <case> run|predict   (used by this script: one call in a fresh process)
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

# How far one run() or predict() lifts the peak resident size above the size just before it, in
# kB. The peak is reset first, so that loading the model and making the data do not count.
memory_rise <- function(name, how) {
  case <- cases[[name]]
  session <- RSession$from_path(model_path(case))
  inputs <- case_input(case)
  invisible(gc())
  cat("5", file = "/proc/self/clear_refs")
  before <- status_kb("VmRSS")
  result <- if (how == "run") session$run(inputs) else predict(session, inputs[[1]])
  cat(status_kb("VmHWM") - before, "\n")
}

# The direct program holds one float copy of the input and one double copy of the output above
# the runtime's own memory, which is all run() and predict() may hold too.
compare_memory <- function(direct, name) {
  rscript <- file.path(R.home("bin"), "Rscript")
  rise <- function(how) as.numeric(system2(rscript, c("bench.R", "--memory", name, how), stdout = TRUE)) / 1024
  run_mb <- rise("run")
  predict_mb <- rise("predict")
  direct_mb <- as.numeric(system2(direct, c(runtime_library(), model_path(cases[[name]]), name, "memory"),
                                  stdout = TRUE)) / 1024
  float_copy_mb <- prod(cases[[name]]$dim) * 4 / 2^20
  cat(sprintf("\nPeak resident size rise over one call on %s (MB): run %.0f, predict %.0f, direct %.0f; ",
              name, run_mb, predict_mb, direct_mb),
      sprintf("above direct: run %.0f, predict %.0f (one float copy of the input is %.0f, one double copy of the output %.0f)\n",
              run_mb - direct_mb, predict_mb - direct_mb, float_copy_mb, 2 * float_copy_mb), sep = "")
}

# predict() on models of other element types; direct.cpp holds the same values in row-major
# order, as the tensors' own types. ((i %% 1000) - 500) / 250, i %% 16 and a mask of 100 tokens in
# 128, and five words over and over.
typed_cases <- list(
  float64 = list(model = file.path(fixtures, "affine_f64.onnx"), calls = 50, inputs = function() {
    list(x = matrix(((seq_len(4096 * 64) - 1) %% 1000 - 500) / 250, 4096, 64, byrow = TRUE))
  }),
  int64 = list(model = system.file("extdata", "token_embedding.onnx", package = "mivela"), calls = 20, inputs = function() {
    i <- seq_len(1024 * 128) - 1
    list(input_ids = matrix(as.integer(i %% 16), 1024, 128, byrow = TRUE),
         attention_mask = matrix(as.integer(i %% 128 < 100), 1024, 128, byrow = TRUE))
  }),
  string = list(model = file.path(fixtures, "string_input.onnx"), calls = 20, inputs = function() {
    list(words = rep_len(c("a", "b", "NA", "", "zz"), 65536))
  })
)

compare_typed <- function(direct, name, pairs) {
  case <- typed_cases[[name]]
  session <- RSession$from_path(case$model)
  inputs <- case$inputs()
  invisible(predict(session, inputs))  # the warm-up
  process <- processx::process$new(direct, c(runtime_library(), case$model, name, "serve"), stdin = "|", stdout = "|", stderr = "")
  on.exit(process$kill())
  scored <- base <- matrix(0, pairs, 2, dimnames = list(NULL, c("wall", "cpu")))
  for (k in seq_len(pairs)) {
    base[k, ] <- direct_batch(process, case$calls)
    scored[k, ] <- time_batch(function() predict(session, inputs), case$calls) * 1e9
  }
  data.frame(case = name, elements = sum(lengths(inputs)),
             predict_us = median(scored[, "wall"]) / 1e3, direct_us = median(base[, "wall"]) / 1e3,
             ratio = median(scored[, "wall"] / base[, "wall"]), cpu_ratio = median(scored[, "cpu"] / base[, "cpu"]))
}

benchmark <- function(direct, pairs) {
  times <- do.call(rbind, lapply(names(cases), function(name) {
    compare_times(direct, name, if (name == "relu") max(3, pairs %/% 3) else pairs)
  }))
  cat("Median per call over interleaved batches (microseconds; ratio = run / direct, taken per pair;\n",
      "r_alloc = R alone making a fresh double vector as long as the output, which run() must return):\n", sep = "")
  print(format(times, digits = 3, scientific = FALSE), row.names = FALSE)
  typed <- do.call(rbind, lapply(names(typed_cases), function(name) compare_typed(direct, name, pairs)))
  cat("\npredict() against the runtime used directly, inputs of other element types (median per call,\n",
      "microseconds; ratio = predict / direct, taken per pair; direct reads its inputs in place):\n", sep = "")
  print(format(typed, digits = 3, scientific = FALSE), row.names = FALSE)
  compare_memory(direct, "relu")
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1 && args[[1]] == "--memory") {
  memory_rise(args[[2]], args[[3]])
} else {
  benchmark(direct = args[[1]], pairs = if (length(args) >= 2) as.integer(args[[2]]) else 15L)
}
