# Scoring newdata in row chunks on the current future plan. A session handle cannot travel to
# another process (it arrives empty), so workers get the model's path and load the model
# themselves, once per process (see cached_session()).

score_in_chunks <- function(inputs, signature, options, chunk_size) {
  require_chunk_packages()
  rows <- batch_rows(inputs$dims)
  size <- chunk_size_arg(chunk_size)
  path <- model_file(signature)
  firsts <- seq(1, max(rows, 1), by = size)
  lasts <- pmin(firsts + size - 1, rows)
  chunks <- lapply(seq_along(firsts), function(k) {
    chunk <- rows_of(inputs, seq(firsts[[k]], length.out = lasts[[k]] - firsts[[k]] + 1), options$layout)
    chunk$batch <- inputs$batch
    chunk
  })
  progress <- progressr::progressor(steps = length(chunks))
  parts <- future.apply::future_lapply(chunks, chunk_scorer(path, options, progress),
                                       future.packages = "mivela")
  chunk_rows <- lasts - firsts + 1
  join_rows(parts, chunk_rows, chunk_rows, options$layout, "so chunks of it cannot be joined; score without chunk_size")
}

# Chunked scoring is optional, and so are the packages it runs on.
require_chunk_packages <- function() {
  needed <- c("future.apply", "progressr")
  missing <- needed[!vapply(needed, requireNamespace, NA, quietly = TRUE)]
  if (length(missing)) {
    mivela_stop(sprintf("chunk_size scores chunks on a future plan, which needs the package(s) %s: install.packages(%s).",
                        name_list(missing), deparse(missing)), "mivela_missing_package_error")
  }
}

# The number of rows: the first dimension, which every input must share to be split.
batch_rows <- function(dims) {
  rows <- vapply(dims, function(d) if (length(d)) as.numeric(d[[1L]]) else NA, 0)
  if (anyNA(rows)) {
    input_stop(sprintf("chunk_size splits every input along its first dimension, but input(s) %s have none.",
                       name_list(names(dims)[is.na(rows)])))
  }
  if (length(unique(rows)) != 1L) {
    input_stop(sprintf("chunk_size splits every input along its first dimension, but the inputs have different numbers of rows: %s.",
                       paste0(encodeString(names(dims), quote = '"'), " ", rows, collapse = ", ")))
  }
  rows[[1L]]
}

chunk_size_arg <- function(chunk_size) {
  if (!is.numeric(chunk_size) || length(chunk_size) != 1L || is.na(chunk_size) || chunk_size < 1 ||
      chunk_size != round(chunk_size)) {
    input_stop("chunk_size must be NULL or a whole number of rows, at least 1.")
  }
  chunk_size
}

model_file <- function(signature) {
  if (!file.exists(signature$file)) {
    mivela_stop(sprintf("chunk_size has each worker load the model from its file, but %s is not there any more.",
                        encodeString(signature$file, quote = '"')), "mivela_model_load_error")
  }
  signature$file
}

# The function each chunk is scored with. Built here so that its environment, which travels to
# the workers with it, holds only these three values and not newdata.
chunk_scorer <- function(path, options, progress) {
  force(path)
  force(options)
  force(progress)
  function(chunk) {
    session <- cached_session(path)
    values <- score_rows(session, chunk, options)
    progress()
    values
  }
}

# Sessions this process loaded for chunks, by normalized path, with the file's size and
# modification time when loaded: a changed file is loaded again.
worker_sessions <- new.env(parent = emptyenv())

cached_session <- function(path) {
  info <- file.info(path, extra_cols = FALSE)
  stamp <- paste(info$size, format(as.numeric(info$mtime), digits = 17))
  entry <- worker_sessions[[path]]
  if (is.null(entry) || !identical(entry$stamp, stamp)) {
    session <- call_native(.Call(wrap__RSession__from_path, path))
    loads <- if (is.null(entry)) 1L else entry$loads + 1L
    entry <- list(stamp = stamp, session = session, loads = loads)
    assign(path, entry, envir = worker_sessions)
  }
  entry$session
}

# How often this process has loaded each model for chunks (for tests and diagnostics).
session_loads <- function() {
  paths <- ls(worker_sessions)
  vapply(paths, function(path) worker_sessions[[path]]$loads, 0L)
}
