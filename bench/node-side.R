# The Node binding of the same runtime as one side of a benchmark: node-peer.js in its own
# process, scoring `model` with `options` (JSON, "{}" for the binding's defaults) on an input of
# `dims` (NULL: conv.R's image). A side is a function of a number of runs that answers the
# wall-clock seconds per run; its process is its attribute "process".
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
  side <- function(n) {
    process$write_input(paste0(n, "\n"))
    as.numeric(answer())
  }
  attr(side, "process") <- process
  side
}
