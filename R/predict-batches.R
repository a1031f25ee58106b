# Scoring newdata in row ranges and joining the outputs in order: a model with a fixed batch (a
# network exported without dynamic axes, say [1, 4]) takes any number of rows a batch at a time,
# and chunked scoring (R/parallel.R) joins its chunks the same way.

# The outputs for `inputs` (from model_input_values()), batch by batch when the model's batch is
# fixed and newdata has another number of rows; only outputs with one row per row of newdata
# can be had so (check_row_outputs()).
score_newdata <- function(session, inputs, signature, options) {
  batch <- inputs$batch
  if (!is.null(batch)) {
    rows <- inputs$dims[[1L]][[1L]]
    check_batch_fill(inputs, rows, batch)
    check_row_outputs(session, inputs, signature, options, seq_along(inputs$values), batch_parts(batch))
  }
  score_rows(session, inputs, options)
}

# What the refusals of outputs that cannot be joined say for runs of a fixed batch.
batch_parts <- function(batch) {
  rows <- format(batch, scientific = FALSE)
  list(what = sprintf("the runs of the model's fixed batch of %s rows cannot be joined", rows),
       fix = sprintf("Give newdata in batches of %s rows, or leave the output out with `outputs`.", rows))
}

# The last batch is filled up with copies of its last row, whose outputs are left out.
score_rows <- function(session, inputs, options) {
  batch <- inputs$batch
  if (is.null(batch)) return(native_predict(session, inputs$values, inputs$dims, options))
  # Every input has the batch as its first dimension (fixed_batch()), and the same rows.
  rows <- inputs$dims[[1L]][[1L]]
  # Checked again here, where chunks are scored.
  check_batch_fill(inputs, rows, batch)
  ranges <- row_ranges(rows, batch)
  kept <- ranges$counts
  parts <- lapply(seq_along(kept), function(k) {
    part <- rows_of(inputs, ranges$firsts[[k]] - 1 + filled_rows(kept[[k]], batch), options$layout)
    native_predict(session, part$values, part$dims, options)
  })
  join_rows(parts, kept, batch, options$layout, batch_parts(batch)$what)
}

# Rows 1 to `rows`, then the last of them again up to the batch.
filled_rows <- function(rows, batch) c(seq_len(rows), rep(rows, batch - rows))

# Filling up a batch copies rows in R. A fixed batch far larger than newdata (a size set for a
# dimension by mistake, such as 2^31 - 1) would copy until the system ends R, so filling up more
# than max(256 MiB, twice the data given) is refused before anything is copied. In doubles, so
# that no size overflows.
check_batch_fill <- function(inputs, rows, batch) {
  filled <- ceiling(rows / batch) * batch - rows
  if (filled <= 0) return(invisible())
  row_bytes <- sum(vapply(seq_along(inputs$values), function(i) {
    prod(as.numeric(inputs$dims[[i]][-1L])) * element_bytes(inputs$values[[i]])
  }, 0))
  # Each row copied, and its index.
  fill_bytes <- filled * (row_bytes + 8)
  if (fill_bytes <= max(256 * 2^20, 2 * rows * row_bytes)) return(invisible())
  input_stop(sprintf(paste(
    "The model takes a fixed batch of %s rows, which newdata's %s would be filled up to with %s copies",
    "of a row (%s); predict() fills up at most 256 MiB, or twice the data given. Give newdata in batches",
    "of %s rows, or load the model with another size for that dimension."),
    format(batch, scientific = FALSE, big.mark = ","), format(rows, big.mark = ","),
    format(filled, scientific = FALSE, big.mark = ","), format_bytes(fill_bytes), format(batch, scientific = FALSE)))
}

element_bytes <- function(value) switch(typeof(value), raw = 1, logical = , integer = 4, complex = 16, 8)

format_bytes <- function(bytes) format(structure(bytes, class = "object_size"), units = "auto", standard = "IEC", digits = 2L)

# Ranges of at most `size` rows that cover `rows` rows: where each begins, and how many it has.
row_ranges <- function(rows, size) {
  firsts <- seq(1, max(rows, 1), by = size)
  list(firsts = firsts, counts = pmin(size, rows - firsts + 1))
}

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
