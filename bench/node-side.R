# The Node binding of the same runtime as one side of a benchmark: node-peer.js in its own
# process, scoring `model` with `options` (JSON, "{}" for the binding's defaults) on an input of
# `dims` (NULL: conv.R's image). A side is a function of a number of runs that answers the
# wall-clock seconds per run; its process is its attribute "process", and its attribute
# "cpu_per_wall" a function giving the median, over its batches so far, of the CPU time all its
# threads took per second of wall-clock time.
node_side <- function(folder, model, options, dims = NULL) {
  args <- c("node-peer.js", model, options,
            if (!is.null(dims)) paste0("[", paste(format(dims, scientific = FALSE, trim = TRUE), collapse = ","), "]"))
  process <- processx::process$new("node", args, stdin = "|", stdout = "|", stderr = "",
                                   env = c("current", NODE_PATH = file.path(folder, "node_modules")))
  answer <- function() {
    repeat {
      process$poll_io(-1)
      line <- process$read_output_lines(n = 1)
      if (length(line) == 1) return(line)
      if (!process$is_alive()) stop("the Node peer stopped")
    }
  }
  stopifnot(identical(answer(), "ready"))
  shares <- numeric()
  side <- function(n) {
    process$write_input(paste0(n, "\n"))
    figures <- as.numeric(strsplit(answer(), " ", fixed = TRUE)[[1]])
    shares <<- c(shares, figures[[2]] / figures[[1]])
    figures[[1]]
  }
  attr(side, "process") <- process
  attr(side, "cpu_per_wall") <- function() if (length(shares)) stats::median(shares) else NA_real_
  side
}

# The CPUs each thread of process `pid` may run on, as "<list>: <threads>" per distinct
# Cpus_allowed_list, e.g. "0-1: 8 threads; 2: 1 thread" (a runtime that pins its pool threads
# itself can leave the process's taskset mask).
thread_cpus <- function(pid) {
  tasks <- list.files(file.path("/proc", pid, "task"), full.names = TRUE)
  lists <- vapply(tasks, function(task) {
    line <- grep("^Cpus_allowed_list:", readLines(file.path(task, "status"), warn = FALSE), value = TRUE)
    if (length(line)) trimws(sub("^Cpus_allowed_list:", "", line)) else "?"
  }, "")
  counts <- table(factor(lists, levels = unique(lists)))
  paste(sprintf("%s: %d thread%s", names(counts), counts, ifelse(counts == 1, "", "s")), collapse = "; ")
}
