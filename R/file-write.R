# Writing files the installer relies on. R reports a full disk only as a warning when the
# connection is closed ("Problem closing connection"), and the file is then shorter than what was
# written; both are turned into an error that names the file and the cause, and the partial file
# is removed.

write_failure <- function(path, cause, parent = NULL) {
  mivela_stop(sprintf("Could not write %s: %s. Free some space or fix the folder's permissions, or choose another `destdir`.",
                      path, cause), "mivela_destination_error", parent)
}

# Runs `expr` (a write), returning the warning or error it gives, else NULL (or with `value`, the
# value of `expr`).
# A warning is noted and muffled rather than caught, so that the call (a close()) still completes.
write_problem <- function(expr, value = FALSE) {
  warned <- NULL
  result <- tryCatch(withCallingHandlers(expr, warning = function(w) {
    if (is.null(warned)) warned <<- w
    invokeRestart("muffleWarning")
  }), error = identity)
  if (inherits(result, "error")) result else if (!is.null(warned)) warned else if (value) result else NULL
}

finish_file <- function(con, path, expected) {
  problem <- write_problem(close(con))
  if (!is.null(problem)) {
    unlink(path)
    write_failure(path, conditionMessage(problem), problem)
  }
  written <- file.size(path)
  if (is.na(written) || written != expected) {
    unlink(path)
    write_failure(path, sprintf("%s of its %s bytes reached the disk", format(written, big.mark = ","),
                                format(expected, big.mark = ",")))
  }
  invisible(path)
}

# Writes `bytes` (raw) into a new file at `path`.
write_file_checked <- function(path, bytes) {
  copy_to_file(function(n) bytes, length(bytes), path, piece = length(bytes))
}

# Writes `size` bytes that `read(n)` hands out in pieces into a new file at `path`. Errors of
# `read` pass through as they are (the archive's fault), those of writing become write failures;
# either way, and on an interrupt, the partial file is removed.
copy_to_file <- function(read, size, path, piece = 4194304) {
  con <- write_problem(file(path, "wb", raw = TRUE), value = TRUE)
  if (inherits(con, "condition")) write_failure(path, conditionMessage(con), con)
  finished <- FALSE
  on.exit(if (!finished) {
    close(con)
    unlink(path)
  })
  left <- size
  while (left > 0) {
    data <- read(min(left, piece))
    problem <- write_problem(writeBin(data, con))
    if (!is.null(problem)) write_failure(path, conditionMessage(problem), problem)
    left <- left - length(data)
  }
  finished <- TRUE
  finish_file(con, path, size)
}
