# predict() against run() on the same data and session, and chunked predict() on two local
# worker processes against one serial call. Not run by CI: `make bench` (see the Makefile).
#
#   Rscript predict.R [pairs]
#
# The machine may be busy, so the two sides take turns, batch after batch, and each ratio is
# taken within a pair before the median. predict() keeps R's indexing, which costs a copy of
# every input and output with its axes reversed; run() reads R's storage as it is. The column
# "by_hand" is run() with those copies made by the caller (t() in, matrix(byrow = TRUE) out),
# which is what scoring a matrix correctly takes without predict().
#
# Read the figures with the machine in mind: glibc serves each R vector of 128 kB or more with
# a fresh mmap, so every such copy costs page faults, which grow dear when other work keeps the
# kernel busy; and the kernel's autogroup scheduling gives this R session and its two workers
# one share of the CPU between them, so the speedup of two workers shows only when two cores
# are idle.

library(mivela)

fixtures <- file.path("..", "tests", "testthat", "fixtures")
session_on <- function(model) RSession$from_path(file.path(fixtures, model))

# The values bench.R uses: ((i %% 1000) - 500) / 250 for i = 0, 1, ...
bench_values <- function(n) ((seq_len(n) - 1) %% 1000 - 500) / 250

source("timing.R")

compare_predict <- function(name, model, x, calls, pairs) {
  session <- session_on(model)
  input <- session$get_input_info()[[1]]$get_name()
  inputs <- setNames(list(x), input)
  outputs <- predict(session, x)  # warm-up; also the output's shape for the hand-made copy
  by_hand <- if (is.matrix(x)) function() {
    reversed <- t(x)
    dim(reversed) <- dim(x)
    matrix(session$run(setNames(list(reversed), input))[[1]], nrow = nrow(outputs), byrow = TRUE)
  }
  sides <- list(run = function() session$run(inputs), predict = function() predict(session, x))
  if (!is.null(by_hand)) sides$by_hand <- by_hand
  times <- lapply(sides, function(side) matrix(0, pairs, 2, dimnames = list(NULL, c("wall", "cpu"))))
  for (k in seq_len(pairs)) {
    for (side in names(sides)) times[[side]][k, ] <- time_batch(sides[[side]], calls)
  }
  ratio <- function(side, column) if (is.null(times[[side]])) NA else median(times[[side]][, column] / times$run[, column])
  data.frame(case = name, elements = length(x),
             run_us = median(times$run[, "wall"]) * 1e6, predict_us = median(times$predict[, "wall"]) * 1e6,
             predict_ratio = ratio("predict", "wall"), predict_cpu_ratio = ratio("predict", "cpu"),
             by_hand_ratio = ratio("by_hand", "wall"))
}

# Rows of the wide MLP that one serial call scores in about `seconds`.
rows_for <- function(session, seconds) {
  probe <- 2000
  x <- matrix(bench_values(probe * 64), probe, 64)
  predict(session, x)
  per_row <- median(replicate(3, system.time(predict(session, x))[["elapsed"]])) / probe
  as.integer(ceiling(seconds / per_row / 1000) * 1000)
}

compare_parallel <- function(pairs, seconds = 3) {
  session <- session_on("wide_mlp.onnx")
  rows <- rows_for(session, seconds)
  x <- matrix(bench_values(rows * 64), rows, 64)
  future::plan(future::multisession, workers = 2)
  on.exit(future::plan(future::sequential))
  chunk_size <- ceiling(rows / 2)
  first <- system.time(parallel <- predict(session, x, chunk_size = chunk_size))[["elapsed"]]  # starts workers, loads the model
  stopifnot(identical(parallel, predict(session, x)))
  times <- matrix(0, pairs, 3, dimnames = list(NULL, c("serial", "parallel", "independent")))
  for (k in seq_len(pairs)) {
    times[k, "serial"] <- system.time(predict(session, x))[["elapsed"]]
    times[k, "parallel"] <- system.time(predict(session, x, chunk_size = chunk_size))[["elapsed"]]
    times[k, "independent"] <- two_independent_processes(chunk_size)
  }
  data.frame(rows = rows, chunk_size = chunk_size, serial_s = median(times[, "serial"]),
             two_workers_s = median(times[, "parallel"]), first_call_s = first,
             serial_rows_per_s = rows / median(times[, "serial"]),
             two_workers_rows_per_s = rows / median(times[, "parallel"]),
             speedup = median(times[, "serial"] / times[, "parallel"]),
             machine_ceiling = median(times[, "serial"] / times[, "independent"]))
}

# Seconds until both of two processes that share nothing, started together, have each scored
# `rows` rows serially: the most any two workers can get from this machine. On a virtual
# machine two vCPUs need not make two cores' worth of throughput.
two_independent_processes <- function(rows, head_start = 5) {
  start <- as.double(Sys.time()) + head_start
  outs <- replicate(2, tempfile("independent-"))
  for (out in outs) {
    system2("Rscript", c("independent.R", rows, format(start, digits = 17), out), wait = FALSE)
  }
  deadline <- start + 600
  while (!all(file.exists(outs))) {
    if (as.double(Sys.time()) > deadline) stop("the independent processes did not finish")
    Sys.sleep(0.05)
  }
  finished <- vapply(outs, function(out) as.double(readLines(out)), 0)
  unlink(outs)
  max(finished) - start
}

benchmark <- function(pairs) {
  cases <- rbind(
    compare_predict("mlp, 256 x 64", "mlp.onnx", matrix(bench_values(256 * 64), 256, 64), calls = 200, pairs = pairs),
    compare_predict("relu, 2^22 vector", "relu.onnx", bench_values(2^22), calls = 2, pairs = max(5, pairs %/% 2)),
    compare_predict("mlp, 2^16 x 64 (2^22)", "mlp.onnx", matrix(bench_values(2^22), 2^16, 64), calls = 2, pairs = max(5, pairs %/% 2))
  )
  cat("predict() against run() on the same data: median per call over interleaved batches (microseconds);\n",
      "ratios are taken per pair (wall clock, and CPU time for predict)\n", sep = "")
  print(format(cases, digits = 3, scientific = FALSE), row.names = FALSE)
  cat("\nChunked predict() on plan(multisession, workers = 2) against one serial call, wide MLP (medians);\n",
      "machine_ceiling: serial time over that of two independent processes scoring a chunk each\n", sep = "")
  print(format(compare_parallel(max(3, pairs %/% 3)), digits = 3, scientific = FALSE), row.names = FALSE)
}

args <- commandArgs(trailingOnly = TRUE)
benchmark(pairs = if (length(args) >= 1) as.integer(args[[1]]) else 15L)
