# The speed of a convolutional model (tests/testthat/fixtures/conv_net.onnx: seven conv / batch
# norm / ReLU blocks on one 1 x 3 x 224 x 224 image) with the options of onnx_session(), side by
# side in one run:
#   - onnx_session() with its defaults against RSession$from_path() (fixed options);
#   - threads = 2 against threads = 1;
#   - against the Node binding of the same runtime (onnxruntime-node, its own process), with the
#     binding's defaults against onnx_session()'s, and with the same explicit options on both.
# Not run by CI: `make bench` (see the Makefile).
#
#   Rscript conv.R <node peer folder> [pairs]
#
# Both sides of a comparison take turns, batch after batch, the first of a pair alternating;
# each ratio is taken within a pair, then the median over the pairs. Ratios are mivela's time
# over the other side's: below 1 is faster.

library(mivela)
source("timing.R")
source("conv-model.R")
source("node-side.R")

# A side is a function of a batch size returning the wall-clock seconds per run.
mivela_side <- function(session) {
  session$run(image)  # warm-up
  function(n) time_batch(function() session$run(image), n)[["wall"]]
}

compare <- function(label, ours, theirs, pairs) {
  times <- matrix(0, pairs, 2, dimnames = list(NULL, c("ours", "theirs")))
  for (k in seq_len(pairs)) {
    order <- if (k %% 2) c("ours", "theirs") else c("theirs", "ours")
    for (side in order) times[k, side] <- (if (side == "ours") ours else theirs)(calls)
  }
  data.frame(comparison = label, mivela_ms = median(times[, "ours"]) * 1e3,
             other_ms = median(times[, "theirs"]) * 1e3, ratio = median(times[, "ours"] / times[, "theirs"]))
}

explicit <- list(threads = 2L, optimization = "all", arena = TRUE, memory_pattern = TRUE,
                 execution_mode = "sequential")
node_explicit <- sprintf(
  '{"intraOpNumThreads":%d,"graphOptimizationLevel":"%s","enableCpuMemArena":true,"enableMemPattern":true,"executionMode":"sequential"}',
  explicit$threads, explicit$optimization)

benchmark <- function(node_folder, pairs) {
  cat(sprintf("Machine: %d cores; load averages at the start %s; the default threads here: %d.\n",
              parallel::detectCores(), paste(readLines("/proc/loadavg", warn = FALSE), collapse = " "),
              mivela:::default_threads()))
  defaults <- mivela_side(onnx_session(model))
  fixed <- mivela_side(RSession$from_path(model))
  one <- mivela_side(onnx_session(model, threads = 1))
  two <- mivela_side(do.call(onnx_session, c(list(model), explicit)))
  node_defaults <- node_side(node_folder, model, "{}")
  node_same <- node_side(node_folder, model, node_explicit)
  on.exit({
    attr(node_defaults, "process")$kill()
    attr(node_same, "process")$kill()
  })
  results <- rbind(
    compare("onnx_session() defaults / RSession$from_path()", defaults, fixed, pairs),
    compare("threads = 2 / threads = 1", two, one, pairs),
    compare("onnx_session() defaults / Node binding defaults", defaults, node_defaults, pairs),
    compare("same explicit options / Node binding", two, node_same, pairs)
  )
  results$target <- c("", "<= 0.625 (1.6x)", "<= 0.70", "<= 1.05")
  cat("Medians over", pairs, "interleaved pairs of", calls, "runs each (ms per image); ratio = mivela / other, per pair:\n")
  print(format(results, digits = 3), row.names = FALSE)
  cat("Explicit options:", paste(names(explicit), unlist(explicit), sep = " = ", collapse = ", "), "\n")
}

args <- commandArgs(trailingOnly = TRUE)
benchmark(node_folder = args[[1]], pairs = if (length(args) >= 2) as.integer(args[[2]]) else 15L)
