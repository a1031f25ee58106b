# The optimized model's file (onnx_session(save_optimized = )). The runtime writes it itself
# while it makes the session, so it is given a new file beside the target, which holds a marker
# until the runtime opens it; once the session is made that file takes the target's name. Until
# then nothing the user has is touched, and whatever fails, the new file goes.

pending_marker <- charToRaw("mivela: the runtime has not written the optimized model yet\n")

# The file the runtime is to write, made beside `target` (an absolute path in an existing
# folder); NULL without a target. The session's own model file (links followed) is refused, and
# so is an existing file or link unless `overwrite`: a link is then replaced, not written through.
start_optimized_file <- function(target, overwrite, model_file) {
  if (is.null(target)) return(NULL)
  resolved <- normalizePath(target, mustWork = FALSE)
  if (!is.na(model_file) && identical(resolved, normalizePath(model_file, mustWork = FALSE))) {
    mivela_stop(sprintf(paste("Option save_optimized names the session's own model file %s%s; the optimized copy",
                              "would replace the model it is made from (and with optimization = \"all\" may suit",
                              "this processor only). Choose another file."),
                        target, if (identical(resolved, target)) "" else sprintf(" (through a link, %s)", resolved)),
                "mivela_option_error")
  }
  if (!overwrite && path_taken(target)) {
    mivela_stop(sprintf("Option save_optimized names %s, which exists; give overwrite = TRUE to replace it.", target),
                "mivela_option_error")
  }
  pending <- tempfile(".mivela-optimized-", dirname(target), ".onnx")
  write_file_checked(pending, pending_marker, fail = function(path, cause, parent) {
    write_error("the optimized model to", target, cause, parent)
  })
  pending
}

still_pending <- function(pending) {
  identical(file.size(pending), length(pending_marker)) &&
    identical(readBin(pending, "raw", length(pending_marker)), pending_marker)
}

# Whether a session that failed to be made failed in writing `pending`: the runtime opened it
# (the marker is gone) and left no whole model there. A model written in full means the runtime
# failed after writing it, for a reason of its own.
optimized_write_failed <- function(pending) {
  if (still_pending(pending)) return(FALSE)
  size <- file.size(pending)
  if (is.na(size) || size == 0) return(TRUE)
  parsed <- tryCatch(.Call(mivela_dimension_symbols, readBin(pending, "raw", size)), error = identity)
  inherits(parsed, "error")
}

# Makes the session with `make(files)`, `files` being what mivela_session_create() takes for the
# optimized model; then gives the runtime's file the target's name.
with_optimized_file <- function(target, overwrite, model_file, make) {
  pending <- start_optimized_file(target, overwrite, model_file)
  if (is.null(pending)) return(make(NULL))
  on.exit(unlink(pending))
  session <- tryCatch(make(c(pending, target)), error = function(error) {
    if (optimized_write_failed(pending)) {
      write_error("the optimized model to", target,
                  sprintf("the runtime's write failed (%s)", sub("[.]+$", "", conditionMessage(error))), error)
    }
    stop(error)
  })
  if (still_pending(pending)) write_error("the optimized model to", target, "the runtime wrote nothing")
  # Another process may have made the file while the model loaded. A hard link is made only
  # where no file is, so without overwrite the new file never replaces one made in the meantime;
  # a filesystem without hard links falls back to checking just before the rename.
  if (!overwrite) {
    if (isTRUE(suppressWarnings(file.link(pending, target)))) return(session)
    if (path_taken(target)) {
      mivela_stop(sprintf("Option save_optimized names %s, which was made while the model loaded; give overwrite = TRUE to replace it.",
                          target), "mivela_option_error")
    }
  }
  renamed <- write_problem(file.rename(pending, target), value = TRUE)
  if (!isTRUE(renamed)) {
    cause <- if (inherits(renamed, "condition")) conditionMessage(renamed) else "the new file could not be renamed"
    write_error("the optimized model to", target, cause, if (inherits(renamed, "condition")) renamed)
  }
  session
}
