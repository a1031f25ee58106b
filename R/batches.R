# Scoring newdata in row ranges and joining the outputs in order: a model with a fixed batch (a
# network exported without dynamic axes, say [1, 4]) takes any number of rows a batch at a time,
# and chunked scoring (R/parallel.R) joins its chunks the same way.

# The outputs for `inputs` (from model_input_values()), batch by batch when the model's batch is
# fixed and newdata has another number of rows. The last batch is filled up with copies of its
# last row, whose outputs are left out.
score_rows <- function(session, inputs, options) {
  batch <- inputs$batch
  if (is.null(batch)) return(native_predict(session, inputs$values, inputs$dims, options))
  # Every input has the batch as its first dimension (fixed_batch()), and the same rows.
  ranges <- row_ranges(inputs$dims[[1L]][[1L]], batch)
  kept <- ranges$counts
  parts <- lapply(seq_along(kept), function(k) {
    taken <- ranges$firsts[[k]] + c(seq_len(kept[[k]]), rep(kept[[k]], batch - kept[[k]])) - 1
    part <- rows_of(inputs, taken, options$layout)
    native_predict(session, part$values, part$dims, options)
  })
  join_rows(parts, kept, batch, options$layout,
            sprintf("so the runs of the model's fixed batch of %s cannot be joined; give newdata with %s rows",
                    format(batch), format(batch)))
}

# Ranges of at most `size` rows that cover `rows` rows: where each begins, and how many it has.
row_ranges <- function(rows, size) {
  firsts <- seq(1, max(rows, 1), by = size)
  list(firsts = firsts, counts = pmin(size, rows - firsts + 1))
}

# The inputs with only the rows `taken` (indices along the first dimension, repeats allowed).
rows_of <- function(inputs, taken, layout) {
  values <- inputs$values
  dims <- inputs$dims
  for (i in seq_along(values)) {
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
  do.call(`[`, c(list(value, taken), rep(list(quote(expr = )), length(dims) - 1L), list(drop = FALSE)))
}

# The outputs of consecutive row ranges, joined along their first dimension in order. Part k
# scored `kept[[k]]` rows of newdata and `scored[[k]]` rows in all (more when a fixed batch was
# filled up); each of its outputs must have one row per row scored.
join_rows <- function(parts, kept, scored, layout, cannot) {
  scored <- rep_len(scored, length(parts))
  joined <- lapply(seq_along(parts[[1L]]), function(j) {
    pieces <- lapply(parts, `[[`, j)
    joinable <- vapply(seq_along(pieces), function(k) rows_match(pieces[[k]], scored[[k]]), NA)
    same_columns <- length(unique(lapply(pieces, function(piece) dimnames(piece)[-1L]))) <= 1L
    if (!all(joinable) || !same_columns) {
      mivela_stop(sprintf("Output %s does not have one row per row of newdata, %s.",
                          encodeString(names(parts[[1L]])[[j]], quote = '"'), cannot), "mivela_chunk_error")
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
