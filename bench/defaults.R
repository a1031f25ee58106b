# How close onnx_session()'s default threads and spinning come to the best setting, on four
# models that want different ones (make-defaults-models.py): a convolutional detector, an MLP
# on 10^5 rows, a tiny model called 10^4 times per sample, and a transformer-like block. In one
# process, interleaved: a grid of settings (threads 1, 2, 4, 8 and all the cores this process
# may use, spinning on and off), the default, and the Node binding of the same runtime with
# its defaults (its own process), and again with its intra-op threads set to the cores this
# process may use (its defaults pin a pool thread to each of the machine's cores, outside a
# taskset mask: the threads' allowed CPUs and the CPU time per wall-clock second are printed);
# first on the machine as it is, then with another process keeping one core busy. Not run by
# CI: `make bench-defaults` runs it on all cores, then again under `taskset -c 0,1`.
#
#   Rscript defaults.R <models folder> <node peer folder> [rounds]
#
# Every round runs each side once, in a new random order; a side's figure is its median over
# the rounds (ms per call). "ratio" is the default's median over the best grid setting's, and
# over Node's.

library(mivela)
source("timing.R")
source("node-side.R")

models <- list(
  detector = list(input = "image", dims = c(1, 3, 512, 512), calls = NA),
  mlp = list(input = "X", dims = c(1e5, 32), calls = NA),
  tiny = list(input = "X", dims = c(1, 4), calls = 1e4),
  transformer = list(input = "tokens", dims = c(4, 128, 256), calls = NA)
)

# ((i %% 1000) - 500) / 250 for i = 0, 1, ...: run() hands R's storage to the runtime as the
# tensor's buffer, so the Node peer, which fills its buffer the same way, scores the same tensor.
input_of <- function(spec) {
  stats::setNames(list(array(((seq_len(prod(spec$dims)) - 1) %% 1000 - 500) / 250, spec$dims)), spec$input)
}

# A side answers the wall-clock seconds per run of a batch; its attribute "cpu_per_wall", the
# median over its batches of this process's CPU time per second of wall-clock time.
session_side <- function(session, input) {
  session$run(input)  # warm-up
  shares <- numeric()
  side <- function(calls) {
    times <- time_batch(function() session$run(input), calls)
    shares <<- c(shares, times[["cpu"]] / times[["wall"]])
    times[["wall"]]
  }
  attr(side, "cpu_per_wall") <- function() if (length(shares)) median(shares) else NA_real_
  side
}

setting_name <- function(threads, spinning) sprintf("%s threads, spinning %s", threads, if (spinning) "on" else "off")

# Another process that keeps one core busy until it is stopped (under taskset, one of ours).
busy_core <- function() {
  processx::process$new(file.path(R.home("bin"), "Rscript"), c("-e", "repeat NULL"), stdout = NULL, stderr = NULL)
}

# The default, made once the machine has settled, so that it chooses for the machine as it is:
# the CPU times of the last second say how busy it is.
default_side <- function(file, input) {
  invisible(mivela:::call_native(.Call(mivela:::mivela_machine_load)))
  Sys.sleep(1)
  load <- system.time(session <- onnx_session(file))[["elapsed"]]
  settings <- mivela:::call_native(.Call(mivela:::mivela_session_settings, session))
  first <- time_batch(function() session$run(input), 1)[["wall"]]
  choice <- c(bench_choice_seconds(fresh = TRUE), bench_choice_seconds(fresh = FALSE))
  side <- session_side(session, input)
  attr(side, "threads") <- thread_cpus(Sys.getpid())
  attr(side, "chosen") <- setting_name(settings$threads, settings$spinning)
  attr(side, "from") <- settings$chosen_from
  attr(side, "cost") <- c(choice / first, choice[[1]] / (load + first))
  side
}

# What choosing costs, put beside the first call's (and beside the load's and the first call's
# together): the median of 20 choices that read the CPU times anew (each more than 50 ms after
# the last reading, waited for busily: a process woken from sleep takes its first steps slowly),
# and of 200 one after another, which take the last reading again.
bench_choice_seconds <- function(fresh) {
  times <- vapply(seq_len(if (fresh) 20L else 200L), function(i) {
    if (fresh) {
      until <- Sys.time() + 0.06
      while (Sys.time() < until) NULL
    }
    start <- Sys.time()
    mivela:::session_defaults()
    as.double(Sys.time() - start, units = "secs")
  }, 0)
  median(times)
}

scenario <- function(label, grid, nodes, folder, rounds) {
  rows <- list()
  for (name in names(models)) {
    spec <- models[[name]]
    input <- input_of(spec)
    default <- default_side(file.path(folder, paste0(name, ".onnx")), input)
    sides <- c(grid[[name]], list(default = default, node = nodes[[name]]$defaults, `node, threads = cores allowed` = nodes[[name]]$allowed))
    calls <- spec$calls
    # About 0.3 s of the default's runs per sample, and at least 3 runs.
    if (is.na(calls)) calls <- max(3L, as.integer(round(0.3 / median(vapply(1:3, function(i) default(1), 0)))))
    times <- matrix(NA_real_, rounds, length(sides), dimnames = list(NULL, names(sides)))
    for (round in seq_len(rounds)) {
      for (side in sample(names(sides))) times[round, side] <- sides[[side]](calls)
    }
    medians <- apply(times, 2, median) * 1e3
    cat(sprintf("%s, %s (%d calls per sample), ms per call:\n", label, name, calls))
    print(round(medians, 4))
    grid_medians <- medians[names(grid[[name]])]
    best <- names(which.min(grid_medians))
    rows[[name]] <- data.frame(machine = label, model = name, calls = calls, best = best,
                               best_ms = grid_medians[[best]], default = attr(default, "chosen"),
                               default_ms = medians[["default"]], ratio = medians[["default"]] / grid_medians[[best]],
                               node_ms = medians[["node"]], vs_node = medians[["default"]] / medians[["node"]],
                               node_allowed_ms = medians[["node, threads = cores allowed"]],
                               vs_node_allowed = medians[["default"]] / medians[["node, threads = cores allowed"]],
                               default_cpu = attr(default, "cpu_per_wall")(),
                               node_cpu = attr(nodes[[name]]$defaults, "cpu_per_wall")(),
                               node_allowed_cpu = attr(nodes[[name]]$allowed, "cpu_per_wall")(),
                               choice_vs_first = sprintf("%.2f%%", 100 * attr(default, "cost")[[1]]),
                               kept_choice_vs_first = sprintf("%.2f%%", 100 * attr(default, "cost")[[2]]),
                               choice_vs_load_first = sprintf("%.2f%%", 100 * attr(default, "cost")[[3]]),
                               chosen_from = attr(default, "from"), default_threads = attr(default, "threads"),
                               node_threads = thread_cpus(attr(nodes[[name]]$defaults, "process")$get_pid()),
                               node_allowed_threads = thread_cpus(attr(nodes[[name]]$allowed, "process")$get_pid()))
  }
  do.call(rbind, rows)
}

benchmark <- function(folder, node_folder, rounds) {
  set.seed(20270104)
  allowed <- mivela:::call_native(.Call(mivela:::mivela_machine_load))$allowed
  cat(sprintf("Machine: %d cores online, %d for this process; load averages at the start %s.\n",
              parallel::detectCores(), allowed, paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
  counts <- unique(c(1L, 2L, 4L, 8L, allowed))
  grid <- list()
  nodes <- list()
  for (name in names(models)) {
    spec <- models[[name]]
    file <- file.path(folder, paste0(name, ".onnx"))
    input <- input_of(spec)
    grid[[name]] <- list()
    for (threads in counts) for (spinning in c(FALSE, TRUE)) {
      grid[[name]][[setting_name(threads, spinning)]] <- session_side(onnx_session(file, threads = threads, spinning = spinning), input)
    }
    nodes[[name]] <- list(defaults = node_side(node_folder, file, "{}", spec$dims),
                          allowed = node_side(node_folder, file, sprintf('{"intraOpNumThreads":%d}', allowed), spec$dims))
  }
  on.exit(for (node in unlist(nodes, recursive = FALSE)) attr(node, "process")$kill())
  idle <- scenario("as it is", grid, nodes, folder, rounds)
  busy <- busy_core()
  on.exit(if (busy$is_alive()) busy$kill(), add = TRUE)
  loaded <- scenario("one core busy", grid, nodes, folder, rounds)
  busy$kill()
  cat(sprintf("Medians over %d interleaved rounds, ms per call; ratio = the default / the grid's best; vs_node = the default / Node's defaults:\n",
              rounds))
  results <- rbind(idle, loaded)
  texts <- c("chosen_from", "default_threads", "node_threads", "node_allowed_threads")
  print(format(results[setdiff(names(results), c(texts, grep("cpu$", names(results), value = TRUE)))], digits = 3), row.names = FALSE)
  cat("CPU time per wall-clock second (all threads of the process; more than", allowed, "is more cores than this process may use):\n")
  print(format(results[c("machine", "model", "default_cpu", "node_cpu", "node_allowed_cpu")], digits = 3), row.names = FALSE)
  cat("What the defaults were chosen from:\n")
  print(format(results[c("machine", "model", "chosen_from")]), row.names = FALSE)
  cat("The CPUs each process's threads may run on (Cpus_allowed_list: threads), last model:\n")
  last <- results[nrow(results), ]
  cat(sprintf("  mivela (all its sessions): %s\n  Node, its defaults: %s\n  Node, threads = cores allowed: %s\n",
              last$default_threads, last$node_threads, last$node_allowed_threads))
  cat(sprintf("Default within 1.15x of the best: %d of %d; at most 1.0x Node's defaults: %d of %d; at most 1.0x Node with threads = cores allowed: %d of %d.\n",
              sum(results$ratio <= 1.15), nrow(results), sum(results$vs_node <= 1), nrow(results),
              sum(results$vs_node_allowed <= 1), nrow(results)))
}

args <- commandArgs(trailingOnly = TRUE)
benchmark(args[[1]], args[[2]], rounds = if (length(args) >= 3) as.integer(args[[3]]) else 5L)
