# Scoring newdata in row chunks on the current future plan. A session handle cannot travel to
# another process (it arrives empty), so workers get the model's path and load the model
# themselves, once per process (see cached_session()).

score_in_chunks <- function(inputs, dims, signature, layout, chunk_size) {
  require_chunk_packages()
  rows <- batch_rows(dims)
  size <- chunk_size_arg(chunk_size)
  path <- model_file(signature)
  firsts <- seq(1, max(rows, 1), by = size)
  lasts <- pmin(firsts + size - 1, rows)
  chunks <- lapply(seq_along(firsts), function(k) {
    lapply(stats::setNames(seq_along(inputs), names(inputs)),
           function(i) take_rows(inputs[[i]], dims[[i]], firsts[[k]], lasts[[k]], layout))
  })
  progress <- progressr::progressor(steps = length(chunks))
  parts <- future.apply::future_lapply(chunks, chunk_scorer(path, layout, progress),
                                       future.packages = "mivela")
  chunk_dims <- lapply(lasts - firsts + 1, function(n) lapply(dims, function(d) c(n, d[-1L])))
  join_chunks(parts, chunk_dims, signature)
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
  rows <- vapply(dims, function(d) as.numeric(d[[1L]]), 0)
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

# Rows first to last of a value whose tensor has dimensions `dims`.
take_rows <- function(value, dims, first, last, layout) {
  rows <- seq(first, length.out = last - first + 1)
  if (length(dims) == 1L) return(value[rows])
  if (layout == "storage") {
    # The tensor's rows are consecutive in storage that run() reads as row-major.
    width <- prod(dims[-1L])
    part <- value[seq((first - 1) * width + 1, length.out = length(rows) * width)]
    dim(part) <- c(length(rows), dims[-1L])
    return(part)
  }
  if (length(dims) == 2L) return(value[rows, , drop = FALSE])
  do.call(`[`, c(list(value, rows), rep(list(quote(expr = )), length(dims) - 1L), list(drop = FALSE)))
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
chunk_scorer <- function(path, layout, progress) {
  force(path)
  force(layout)
  force(progress)
  function(chunk) {
    session <- cached_session(path)
    values <- run_with_layout(session, chunk, lapply(chunk, tensor_dims), layout)
    progress()
    values
  }
}

# The chunks' flat outputs joined in order, after checking that each output has one row per row
# of its chunk: other outputs (a total over the batch, say) cannot be joined.
join_chunks <- function(parts, chunk_dims, signature) {
  joined <- lapply(seq_along(signature$outputs), function(j) {
    output <- signature$outputs[[j]]
    per_row <- vapply(seq_along(parts), function(k) {
      count <- length(parts[[k]][[j]])
      rows <- chunk_dims[[k]][[1L]][[1L]]
      shape <- output_dims(output, chunk_dims[[k]], count)
      if (is.null(shape)) return(if (rows > 0 && count %% rows == 0) count / rows else NA)
      if (length(shape) >= 1L && shape[[1L]] == rows) count / max(rows, 1) else NA
    }, 0)
    if (anyNA(per_row) || length(unique(per_row[chunk_rows(chunk_dims) > 0])) > 1L) {
      mivela_stop(sprintf("Output %s does not have one row per row of newdata, so chunks of it cannot be joined; score without chunk_size.",
                          encodeString(output$name, quote = '"')), "mivela_chunk_error")
    }
    unlist(lapply(parts, `[[`, j), use.names = FALSE)
  })
  names(joined) <- names(signature$outputs)
  joined
}

chunk_rows <- function(chunk_dims) vapply(chunk_dims, function(dims) as.numeric(dims[[1L]][[1L]]), 0)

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
