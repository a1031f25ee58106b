# Rows of the inputs taken, and the outputs of row ranges joined in order, for the runs of a fixed
# batch (R/predict-batches.R) and for chunks (R/predict-chunks.R).

# Ranges of at most `size` rows that cover `rows` rows: where each begins, and how many it has.
row_ranges <- function(rows, size) {
  firsts <- seq(1, max(rows, 1), by = size)
  list(firsts = firsts, counts = pmin(size, rows - firsts + 1))
}

# The number of rows of the split inputs, which they must share (each has a first dimension: see
# batch_inputs() in R/predict-chunks.R).
batch_rows <- function(dims) {
  rows <- vapply(dims, function(d) as.numeric(d[[1L]]), 0)
  if (length(unique(rows)) != 1L) {
    input_stop(sprintf("chunk_size splits the inputs whose first dimension is the batch, but they have different numbers of rows: %s.",
                       paste0(quote_name(names(dims)), " ", rows, collapse = ", ")))
  }
  rows[[1L]]
}

# Rows 1 to `rows`, then the last of them again up to the batch.
filled_rows <- function(rows, batch) c(seq_len(rows), rep(rows, batch - rows))

# The inputs with only the rows `taken` (indices along the first dimension, repeats allowed), of
# those in `which` (the others are left whole).
rows_of <- function(inputs, taken, layout, which = seq_along(inputs$values)) {
  values <- inputs$values
  dims <- inputs$dims
  for (i in which) {
    values[[i]] <- take_rows(values[[i]], dims[[i]], taken, layout)
    dims[[i]] <- c(length(taken), dims[[i]][-1L])
  }
  inputs$values <- values
  inputs$dims <- dims
  inputs
}

# Rows `taken` of a value whose tensor has dimensions `dims`.
take_rows <- function(value, dims, taken, layout) {
  if (length(dims) <= 1L) return(value[taken])
  if (layout == "storage") {
    # The tensor's rows are consecutive in storage that is read as row-major.
    width <- prod(dims[-1L])
    part <- value[as.vector(outer(seq_len(width), (taken - 1) * width, "+"))]
    dim(part) <- c(length(taken), dims[-1L])
    return(part)
  }
  if (is.null(dim(value))) dim(value) <- dims  # a column sent as [rows, 1]
  if (length(dims) == 2L) return(value[taken, , drop = FALSE])
  if (!is.null(dimnames(value))) {
    return(do.call(`[`, c(list(value, taken), rep(list(quote(expr = )), length(dims) - 1L), list(drop = FALSE))))
  }
  # Rows of an array taken as those of a matrix of its other dimensions flattened: the same
  # values, about twice as fast as indexing every dimension.
  dim(value) <- c(dims[[1L]], prod(dims[-1L]))
  part <- value[taken, , drop = FALSE]
  dim(part) <- c(length(taken), dims[-1L])
  part
}

# The outputs of consecutive row ranges, joined along their first dimension in order. Part k
# scored `kept[[k]]` rows of newdata and `scored[[k]]` rows in all (more when a fixed batch was
# filled up); each of its outputs must have one row per row scored, and the same other
# dimensions. (Which outputs are rows at all was checked before scoring: check_row_outputs().)
join_rows <- function(parts, kept, scored, layout, cannot) {
  scored <- rep_len(scored, length(parts))
  joined <- lapply(seq_along(parts[[1L]]), function(j) {
    pieces <- lapply(parts, `[[`, j)
    joinable <- vapply(seq_along(pieces), function(k) rows_match(pieces[[k]], scored[[k]]), NA)
    same_columns <- length(unique(lapply(pieces, function(piece) list(dim(piece)[-1L], dimnames(piece)[-1L])))) <= 1L
    if (!all(joinable) || !same_columns) {
      mivela_stop(sprintf("Output %s does not have one row per row of newdata, so %s.",
                          quote_name(names(parts[[1L]])[[j]]), cannot), "mivela_chunk_error")
    }
    for (k in seq_along(pieces)) {
      if (kept[[k]] < scored[[k]]) pieces[[k]] <- take_rows(pieces[[k]], piece_dims(pieces[[k]]), seq_len(kept[[k]]), layout)
    }
    bind_rows(pieces, layout)
  })
  names(joined) <- names(parts[[1L]])
  joined
}

# A list, vector or array with `rows` rows along its first dimension; a named vector (a map) and
# NULL (an empty optional) have no rows.
rows_match <- function(piece, rows) {
  if (is.null(piece) || (is.null(dim(piece)) && !is.list(piece) && !is.null(names(piece)))) return(FALSE)
  first_extent(piece) == rows
}

piece_dims <- function(piece) if (is.null(dim(piece))) length(piece) else dim(piece)

# Along the first dimension: R's for layout "r", the tensor's (consecutive in storage) for
# "storage". Done on the bare vectors, so that a class such as integer64 comes through as it is.
bind_rows <- function(pieces, layout) {
  first <- pieces[[1L]]
  if (is.list(first) || is.null(dim(first))) {
    joined <- unlist(lapply(pieces, unclass), recursive = FALSE, use.names = FALSE)
    if (is.list(first)) return(joined)
    return(structure(joined, class = oldClass(first)))
  }
  dims <- dim(first)
  rows <- sum(vapply(pieces, function(piece) dim(piece)[[1L]], 0))
  if (layout == "storage") {
    joined <- unlist(lapply(pieces, unclass), use.names = FALSE)
  } else {
    # With the first axis last, rows are consecutive in storage and join by concatenation.
    last_first <- c(seq_along(dims)[-1L], 1L)
    joined <- unlist(lapply(pieces, function(piece) aperm.default(unclass(piece), last_first)), use.names = FALSE)
    joined <- aperm.default(array(joined, c(dims[-1L], rows)), c(length(dims), seq_along(dims[-1L])))
  }
  dim(joined) <- c(rows, dims[-1L])
  if (!is.null(dimnames(first))) dimnames(joined) <- c(list(NULL), dimnames(first)[-1L])
  structure(joined, class = oldClass(first))
}
