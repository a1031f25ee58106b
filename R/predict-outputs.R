# The outputs as predict() returns them, on either of its paths: named by the rows of the inputs,
# and the only output of a one-output model alone with `simplify`.

returned_outputs <- function(values, simplify) if (length(values) == 1L && isTRUE(simplify)) values[[1L]] else values

# With R's indexing, an output whose rows are an input's rows (see link_to_inputs()) takes that
# input's row names: those of the data frame, for inputs that are its columns.
name_output_rows <- function(values, signature, inputs) {
  labelled <- !is.null(inputs$row_names)
  for (value in inputs$values) if (!is.null(dimnames(value)) || !is.null(names(value))) labelled <- TRUE
  if (!labelled) return(values)
  for (j in seq_along(values)) {
    from <- signature$outputs[[names(values)[[j]]]]$rows_from
    if (from == 0L) next
    labels <- if (is.null(inputs$row_names)) first_dim_names(inputs$values[[from]]) else inputs$row_names
    if (!is.null(labels) && first_extent(values[[j]]) == length(labels)) values[[j]] <- name_rows(values[[j]], labels)
  }
  values
}

name_rows <- function(value, labels) {
  if (is.list(value) || is.null(dim(value))) {
    names(value) <- labels
  } else {
    dimnames(value) <- c(list(labels), if (is.null(dimnames(value))) rep(list(NULL), length(dim(value)) - 1L) else dimnames(value)[-1L])
  }
  value
}

# The names along an input's first dimension (row names of a matrix, names of a vector).
first_dim_names <- function(value) {
  labels <- dimnames(value)
  if (is.null(labels)) names(value) else labels[[1L]]
}

# How many rows a value has: the first of its dims, or its length.
first_extent <- function(value) {
  dims <- dim(value)
  if (is.null(dims)) length(value) else dims[[1L]]
}
