# Whether the runtime's idle pool threads should spin: the convolutional model of conv.R
# (tests/testthat/fixtures/conv_net.onnx, one 1 x 3 x 224 x 224 image) with spinning = TRUE
# against spinning = FALSE, on the default thread count, first on an otherwise idle machine,
# then with another process busy on one core, in one run. Wall-clock and CPU time per image
# (CPU counts every thread of this process, the runtime's pool among them).
# Not run by CI: `make -C bench bench-spinning`.
#
#   Rscript spinning.R [pairs]
#
# The two sides take turns, batch after batch, the first of a pair alternating; each ratio is
# taken within a pair, then the median over the pairs. Ratios are spinning over not: below 1
# means spinning is faster.

library(mivela)
source("timing.R")
source("conv-model.R")

side <- function(spinning) {
  session <- onnx_session(model, spinning = spinning)
  session$run(image)  # warm-up
  function() time_batch(function() session$run(image), calls)
}

compare <- function(label, spinning, still, pairs) {
  times <- array(0, c(pairs, 2, 2), dimnames = list(NULL, c("spinning", "still"), c("wall", "cpu")))
  for (k in seq_len(pairs)) {
    order <- if (k %% 2) c("spinning", "still") else c("still", "spinning")
    for (which in order) times[k, which, ] <- (if (which == "spinning") spinning else still)()
  }
  data.frame(machine = label,
             spinning_ms = median(times[, "spinning", "wall"]) * 1e3, still_ms = median(times[, "still", "wall"]) * 1e3,
             wall_ratio = median(times[, "spinning", "wall"] / times[, "still", "wall"]),
             spinning_cpu_ms = median(times[, "spinning", "cpu"]) * 1e3, still_cpu_ms = median(times[, "still", "cpu"]) * 1e3,
             cpu_ratio = median(times[, "spinning", "cpu"] / times[, "still", "cpu"]))
}

# Another process that keeps one core busy until it is stopped.
busy_core <- function() {
  processx::process$new(file.path(R.home("bin"), "Rscript"), c("-e", "repeat NULL"), stdout = NULL, stderr = NULL)
}

benchmark <- function(pairs) {
  cat(sprintf("Machine: %d cores; load averages at the start %s; the default threads here: %d.\n",
              parallel::detectCores(), paste(readLines("/proc/loadavg", warn = FALSE), collapse = " "),
              mivela:::default_threads()))
  spinning <- side(TRUE)
  still <- side(FALSE)
  idle <- compare("idle", spinning, still, pairs)
  busy <- busy_core()
  on.exit(if (busy$is_alive()) busy$kill())
  Sys.sleep(1)
  loaded <- compare("one core busy", spinning, still, pairs)
  busy$kill()
  cat("Medians over", pairs, "interleaved pairs of", calls, "runs each (ms per image); ratio = spinning / not, per pair:\n")
  print(format(rbind(idle, loaded), digits = 3), row.names = FALSE)
}

args <- commandArgs(trailingOnly = TRUE)
benchmark(pairs = if (length(args) >= 1) as.integer(args[[1]]) else 15L)
