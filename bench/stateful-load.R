# Loading a large model against the Node binding of the same runtime, and a session's first long
# run against its later ones.
#
# The model (large-conv-model.py, about 176 MB) is a chain of 3x3 convolutions whose weights
# make its size. Each load runs in a fresh process that has started the runtime with a tiny
# model first and loads the large one once: onnx_session() with its defaults against Node's
# defaults, and with basic optimization and no arena on both sides. The processes take turns in
# interleaved rounds (the first of a round rotating); each ratio is taken within a round before
# the median. Goal: at most 1.05 for both.
#
# The first long run: runs of about 50 ms (long_loop.onnx), the first call of a new session
# against the later calls of the same session (goal: no more than the run itself, as nothing is
# made twice), and the runs that model_profile() counts for three calls of a profiled session.
#
#   Rscript stateful-load.R <node folder> [rounds]   (from bench/; make bench-load)
#   Rscript stateful-load.R --fresh <file> <how>      (used by this script: one load)

library(mivela)

tiny_model <- system.file("extdata", "linear.onnx", package = "mivela")
loop_model <- normalizePath(file.path("..", "tests", "testthat", "fixtures", "long_loop.onnx"))

r_loads <- list(
  defaults = function(file) onnx_session(file),
  basic_no_arena = function(file) onnx_session(file, optimization = "basic", arena = FALSE)
)
node_options <- c(defaults = "{}", basic_no_arena = '{"graphOptimizationLevel":"basic","enableCpuMemArena":false}')

fresh_load <- function(file, how) {
  invisible(onnx_session(tiny_model))
  invisible(gc())
  seconds <- system.time(session <- r_loads[[how]](file), gcFirst = FALSE)[["elapsed"]]
  cat(seconds * 1e3, "\n")
}

load_ms <- function(side, how, file, node_dir) {
  out <- if (side == "mivela") {
    system2(file.path(R.home("bin"), "Rscript"), c("stateful-load.R", "--fresh", file, how), stdout = TRUE)
  } else {
    system2("node", c("stateful-load-peer.js", node_dir, tiny_model, file, shQuote(node_options[[how]])), stdout = TRUE)
  }
  as.numeric(trimws(out[[length(out)]]))
}

compare_loads <- function(node_dir, rounds) {
  file <- tempfile("conv-176mb-", fileext = ".onnx")
  on.exit(unlink(file))
  if (system2("/usr/bin/python3", c("large-conv-model.py", 176, file)) != 0) stop("large-conv-model.py failed")
  runs <- expand.grid(side = c("mivela", "node"), how = names(r_loads), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(runs))) load_ms(runs$side[[i]], runs$how[[i]], file, node_dir)  # the page cache
  ms <- matrix(NA_real_, rounds, nrow(runs), dimnames = list(NULL, paste(runs$side, runs$how)))
  for (k in seq_len(rounds)) {
    for (i in (seq_len(nrow(runs)) + k - 2) %% nrow(runs) + 1) {
      ms[k, i] <- load_ms(runs$side[[i]], runs$how[[i]], file, node_dir)
    }
  }
  rows <- lapply(names(r_loads), function(how) {
    mine <- ms[, paste("mivela", how)]
    node <- ms[, paste("node", how)]
    data.frame(options = how, mivela_ms = median(mine), node_ms = median(node), ratio = median(mine / node))
  })
  list(size_mb = file.size(file) / 1e6, table = do.call(rbind, rows))
}

# Steps of long_loop.onnx for runs of about `seconds`, timed on a session of its own.
loop_steps <- function(seconds) {
  timing <- onnx_session(loop_model)
  per_step <- system.time(predict(timing, 2000))[["elapsed"]] / 2000
  max(20, ceiling(seconds / per_step))
}

first_long_run <- function(rounds) {
  steps <- loop_steps(0.05)
  figures <- t(vapply(seq_len(rounds), function(k) {
    session <- onnx_session(loop_model)
    calls <- vapply(1:6, function(i) system.time(predict(session, steps))[["elapsed"]], 0)
    profiled <- onnx_session(loop_model, profile = TRUE)
    for (i in 1:3) predict(profiled, steps)
    events <- jsonlite::fromJSON(attr(model_profile(profiled), "file"), simplifyVector = FALSE)
    runs <- sum(vapply(events, function(event) identical(event$name, "model_run"), NA))
    c(first_ms = calls[[1]] * 1e3, later_ms = median(calls[-1]) * 1e3, ratio = calls[[1]] / median(calls[-1]),
      profiled_runs = runs)
  }, numeric(4)))
  data.frame(steps = steps, first_ms = median(figures[, "first_ms"]), later_ms = median(figures[, "later_ms"]),
             first_over_later = median(figures[, "ratio"]), profiled_runs_for_3_calls = max(figures[, "profiled_runs"]))
}

benchmark <- function(node_dir, rounds) {
  cat(sprintf("Loading a large model against Node (load averages at the start: %s)\n", readLines("/proc/loadavg")))
  loads <- compare_loads(node_dir, rounds)
  cat(sprintf(paste("A %.0f MB model, fresh processes loading it once, medians over %d interleaved rounds;",
                    "ratio = onnx_session() / Node, per round (goal <= 1.05):\n"), loads$size_mb, rounds))
  print(format(loads$table, digits = 3), row.names = FALSE)
  cat("\nA session's first long run (runs of about 50 ms): the first call of a new session against the median\n",
      "of its next five (goal: first_over_later about 1), and the runs model_profile() counts for 3 calls (goal 3)\n",
      sep = "")
  print(format(first_long_run(max(3, rounds %/% 2)), digits = 3), row.names = FALSE)
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1 && args[[1]] == "--fresh") {
  fresh_load(args[[2]], args[[3]])
} else {
  if (!length(args)) stop("give the folder of the Node binding (bench/install-node-peer.sh prints it)")
  benchmark(args[[1]], rounds = if (length(args) >= 2) as.integer(args[[2]]) else 9L)
}
