# predict() against run() on the same data and session, and chunked predict() on two local
# worker processes against serial calls and against the path-based chunking of before. Not run
# by CI: `make bench` (see the Makefile).
#
#   Rscript predict.R [pairs] [predict | parallel]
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

# Chunked scoring as it was before chunks carried the model's bytes, kept here (bench only) to
# compare with: each worker loads the model from its path with RSession$from_path(), once per
# process, keyed by path, size and modification time, and the chunks' outputs are bound by row.
path_based_chunks <- function(path, x, chunk_size) {
  firsts <- seq(1, nrow(x), by = chunk_size)
  chunks <- lapply(firsts, function(first) x[first:min(first + chunk_size - 1, nrow(x)), , drop = FALSE])
  score <- function(chunk, path) {
    sessions <- getOption("bench.path_sessions")
    if (is.null(sessions)) {
      sessions <- new.env()
      options(bench.path_sessions = sessions)
    }
    info <- file.info(path, extra_cols = FALSE)
    stamp <- paste(info$size, format(as.numeric(info$mtime), digits = 17))
    entry <- sessions[[path]]
    if (is.null(entry) || !identical(entry$stamp, stamp)) {
      entry <- list(stamp = stamp, session = mivela::RSession$from_path(path))
      assign(path, entry, envir = sessions)
    }
    predict(entry$session, chunk)
  }
  do.call(rbind, future.apply::future_lapply(chunks, score, path = path, future.packages = "mivela"))
}

# Chunked predict() on two workers against serial calls, side by side in one run, each pair of
# calls in turn (the first of a pair rotating), ratios taken within a pair:
#   serial        predict() of an onnx_session() (its defaults: threads = the cores, here) here;
#   travelling    the same session with chunk_size on two workers, which get its bytes;
#   from_path     an RSession$from_path() session with chunk_size: its file read and sent;
#   path_based    the path-based chunking above, on the same workers;
#   serial_1      predict() of the from_path() session here (one thread), for the ceiling;
#   independent   two independent processes scoring a chunk each with one thread: the most any
#                 two workers can get from this machine.
compare_parallel <- function(pairs, seconds = 3) {
  path <- normalizePath(file.path(fixtures, "wide_mlp.onnx"))
  from_path <- RSession$from_path(path)
  travelling <- onnx_session(path)
  rows <- rows_for(from_path, seconds)
  x <- matrix(bench_values(rows * 64), rows, 64)
  chunk_size <- ceiling(rows / 2)
  future::plan(future::multisession, workers = 2)
  on.exit(future::plan(future::sequential))
  sides <- list(
    serial = function() predict(travelling, x),
    travelling = function() predict(travelling, x, chunk_size = chunk_size),
    from_path = function() predict(from_path, x, chunk_size = chunk_size),
    path_based = function() path_based_chunks(path, x, chunk_size),
    serial_1 = function() predict(from_path, x)
  )
  # Starts the workers and loads the models there; every way gives the serial result.
  first <- system.time(parallel <- sides$travelling())[["elapsed"]]
  stopifnot(all.equal(parallel, sides$serial(), tolerance = 1e-6),
            identical(sides$from_path(), sides$serial_1()), identical(sides$path_based(), sides$serial_1()))
  times <- matrix(0, pairs, length(sides) + 1, dimnames = list(NULL, c(names(sides), "independent")))
  for (k in seq_len(pairs)) {
    order <- c(names(sides), "independent")
    order <- order[(seq_along(order) + k - 2) %% length(order) + 1]
    for (side in order) {
      times[k, side] <- if (side == "independent") two_independent_processes(chunk_size) else
        system.time(sides[[side]]())[["elapsed"]]
    }
  }
  ratio <- function(numerator, denominator) median(times[, numerator] / times[, denominator])
  data.frame(rows = rows, chunk_size = chunk_size, pairs = pairs, first_call_s = first,
             serial_s = median(times[, "serial"]), travelling_s = median(times[, "travelling"]),
             from_path_s = median(times[, "from_path"]), path_based_s = median(times[, "path_based"]),
             speedup = ratio("serial", "travelling"),
             travelling_vs_path_based = ratio("travelling", "path_based"),
             from_path_vs_path_based = ratio("from_path", "path_based"),
             speedup_1_thread = ratio("serial_1", "travelling"),
             machine_ceiling = ratio("serial_1", "independent"))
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

# The machine's load averages (1, 5, 15 minutes) as the kernel gives them, where it does.
load_average <- function() if (file.exists("/proc/loadavg")) strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3] else NA

benchmark <- function(pairs, parts = c("predict", "parallel")) {
  if ("predict" %in% parts) compare_predict_cases(pairs)
  if ("parallel" %in% parts) {
    load <- load_average()
    cat("\nChunked predict() on plan(multisession, workers = 2), wide MLP (medians of interleaved pairs; ratios per pair):\n",
        "speedup: serial onnx_session() over chunked with it; travelling_vs_path_based and from_path_vs_path_based:\n",
        "chunked time over that of the path-based chunking of before (below 1 is faster); speedup_1_thread: serial\n",
        "from_path() over chunked onnx_session(); machine_ceiling: serial from_path() over two independent processes\n",
        "scoring a chunk each\n", sep = "")
    print(format(compare_parallel(max(3, pairs %/% 3)), digits = 3, scientific = FALSE), row.names = FALSE)
    cat(sprintf("load average when it started: %s; after: %s\n", paste(load, collapse = " "),
                paste(load_average(), collapse = " ")))
  }
}

compare_predict_cases <- function(pairs) {
  cases <- rbind(
    compare_predict("mlp, 256 x 64", "mlp.onnx", matrix(bench_values(256 * 64), 256, 64), calls = 200, pairs = pairs),
    compare_predict("relu, 2^22 vector", "relu.onnx", bench_values(2^22), calls = 2, pairs = max(5, pairs %/% 2)),
    compare_predict("mlp, 2^16 x 64 (2^22)", "mlp.onnx", matrix(bench_values(2^22), 2^16, 64), calls = 2, pairs = max(5, pairs %/% 2))
  )
  cat("predict() against run() on the same data: median per call over interleaved batches (microseconds);\n",
      "ratios are taken per pair (wall clock, and CPU time for predict)\n", sep = "")
  print(format(cases, digits = 3, scientific = FALSE), row.names = FALSE)
}

args <- commandArgs(trailingOnly = TRUE)
benchmark(pairs = if (length(args) >= 1) as.integer(args[[1]]) else 15L,
          parts = if (length(args) >= 2) args[-1] else c("predict", "parallel"))
