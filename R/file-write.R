# Writing files the installer relies on, and the probes of folders the runtime is to write in.
# R reports a full disk only as a warning when the
# connection is closed ("Problem closing connection"), and the file is then shorter than what was
# written; both are turned into an error that names the file and the cause, and the partial file
# is removed.

write_failure <- function(path, cause, parent = NULL) {
  mivela_stop(sprintf("Could not write %s: %s. Free some space or fix the folder's permissions, or choose another `destdir`.",
                      path, cause), "mivela_destination_error", parent)
}

# Whether there is anything at `path`, a link that points nowhere included.
path_taken <- function(path) {
  link <- Sys.readlink(path)
  file.exists(path) || (!is.na(link) && nzchar(link))
}

# The failure of a file written where the caller of onnx_session() asked: `what` the file is.
write_error <- function(what, path, cause, parent = NULL) {
  mivela_stop(sprintf("Could not write %s %s: %s.", what, path, cause), "mivela_write_error", parent)
}

# Runs `expr` (a write), returning the warning or error it gives, else NULL (or with `value`, the
# value of `expr`). An error that follows a warning is the warning: R says why a file could not
# be opened only there ("cannot open file 'x': Permission denied"), then fails with "cannot open
# the connection".
# A warning is noted and muffled rather than caught, so that the call (a close()) still completes.
write_problem <- function(expr, value = FALSE) {
  warned <- NULL
  result <- tryCatch(withCallingHandlers(expr, warning = function(w) {
    if (is.null(warned)) warned <<- w
    invokeRestart("muffleWarning")
  }), error = identity)
  if (!is.null(warned)) warned else if (inherits(result, "error") || value) result else NULL
}

finish_file <- function(con, path, expected, fail = write_failure) {
  problem <- write_problem(close(con))
  if (!is.null(problem)) {
    unlink(path)
    fail(path, conditionMessage(problem), problem)
  }
  written <- file.size(path)
  if (is.na(written) || written != expected) {
    unlink(path)
    fail(path, sprintf("%s of its %s bytes reached the disk", format(written, big.mark = ","),
                                format(expected, big.mark = ",")))
  }
  invisible(path)
}

# Writes `bytes` (raw) into a new file at `path`; `fail(path, cause, parent)` raises the error.
write_file_checked <- function(path, bytes, fail = write_failure) {
  copy_to_file(function(n) bytes, length(bytes), path, piece = length(bytes), fail = fail)
}

# Writes `size` bytes that `read(n)` hands out in pieces into a new file at `path`. Errors of
# `read` pass through as they are (the archive's fault), those of writing become write failures;
# either way, and on an interrupt, the partial file is removed.
copy_to_file <- function(read, size, path, piece = 4194304, fail = write_failure) {
  con <- write_problem(file(path, "wb", raw = TRUE), value = TRUE)
  if (inherits(con, "condition")) fail(path, conditionMessage(con), con)
  finished <- FALSE
  on.exit(if (!finished) {
    close(con)
    unlink(path)
  })
  left <- size
  while (left > 0) {
    data <- read(min(left, piece))
    problem <- write_problem(writeBin(data, con))
    if (!is.null(problem)) fail(path, conditionMessage(problem), problem)
    left <- left - length(data)
  }
  finished <- TRUE
  finish_file(con, path, size, fail)
}
