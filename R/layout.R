# Between R's arrays and the row-major tensors that run() exchanges. run() hands an array's
# storage to the runtime as a row-major buffer with the array's own dims, and returns outputs
# as flat row-major vectors. R stores arrays with the first index varying fastest, so keeping
# R's indexing (tensor element [i, j, ...] is X[i, j, ...]) means reversing the axes on the way
# in and on the way out. layout "storage" skips both and gives run()'s own reading.

layout_arg <- function(layout) {
  if (identical(layout, "r") || identical(layout, c("r", "storage"))) return("r")
  if (identical(layout, "storage")) return("storage")
  input_stop('layout must be "r" (R\'s indexing) or "storage" (run()\'s storage-order reading).')
}

# Runs the inputs (a named list in model order, with their tensor dims) and returns run()'s
# flat outputs.
run_with_layout <- function(session, inputs, dims, layout) {
  if (layout == "r") {
    for (i in seq_along(inputs)) inputs[[i]] <- row_major(inputs[[i]], dims[[i]])
  }
  call_native(.Call(wrap__RSession__run, session, inputs))
}

# The storage whose row-major reading with dims `dims` is x with R's indexing. When at most one
# axis is longer than 1, both orders are the same.
row_major <- function(x, dims) {
  if (is.character(x) || sum(dims > 1) < 2L) return(x)
  reversed <- if (length(dims) == 2L) t.default(x) else aperm.default(x, length(dims):1)
  dim(reversed) <- dims
  reversed
}

# run()'s flat outputs as R arrays with the model's dimensions (see output_dims()); an output
# whose dimensions stay unknown comes back flat with a warning. With R's indexing, an output
# whose first dimension is an input's first dimension takes that input's row names.
shape_outputs <- function(values, signature, inputs, layout) {
  for (j in seq_along(values)) {
    output <- signature$outputs[[j]]
    shape <- output_dims(output, inputs$dims, length(values[[j]]))
    if (is.null(shape)) {
      open_shape_warning(output, length(values[[j]]), layout)
      next
    }
    values[[j]] <- as_r_array(values[[j]], shape, layout)
    if (layout == "r" && output$rows_from > 0L) {
      labels <- first_dim_names(inputs$values[[output$rows_from]])
      if (!is.null(labels)) values[[j]] <- name_rows(values[[j]], labels)
    }
  }
  values
}

# The output's dimensions: those the model fixes, those it shares by symbol with an input, and a
# single remaining one from the number of values. NULL when they cannot be known, or when the
# values do not fill them.
output_dims <- function(output, dims, count) {
  shape <- output$dims
  if (is.null(shape)) return(NULL)
  for (k in seq_along(output$link_at)) {
    # NA when the input has fewer dimensions than the model declares (it may leave its shape open).
    shape[[output$link_at[[k]]]] <- dims[[output$link_input[[k]]]][output$link_dim[[k]]]
  }
  open <- is.na(shape)
  if (sum(open) == 1L) {
    known <- prod(shape[!open])
    shape[open] <- if (known > 0) count / known else if (count == 0) 0 else NA
    if (is.na(shape[open]) || shape[open] != round(shape[open])) return(NULL)
  }
  if (anyNA(shape) || prod(shape) != count) return(NULL)
  shape
}

as_r_array <- function(values, shape, layout) {
  rank <- length(shape)
  if (rank < 2L) return(values)
  if (layout == "storage" || sum(shape > 1) < 2L) {
    dim(values) <- shape
    return(values)
  }
  if (rank == 2L) return(matrix(values, nrow = shape[[1L]], ncol = shape[[2L]], byrow = TRUE))
  aperm.default(array(values, rev(shape)), rank:1)
}

name_rows <- function(value, labels) {
  if (is.null(dim(value))) {
    names(value) <- labels
  } else {
    dimnames(value) <- c(list(labels), rep(list(NULL), length(dim(value)) - 1L))
  }
  value
}

# The names along an input's first dimension (row names of a matrix, names of a vector).
first_dim_names <- function(value) {
  labels <- dimnames(value)
  if (is.null(labels)) names(value) else labels[[1L]]
}

open_shape_warning <- function(output, count, layout) {
  name <- encodeString(output$name, quote = '"')
  how <- if (layout == "r") "y <- aperm(array(y, rev(d)), length(d):1)" else "dim(y) <- d"
  message <- sprintf(paste(
    "The dimensions of output %s are not known from the model and the inputs (%s), so its %s",
    "values come back flat, in row-major order. For dimensions d, %s gives the array."),
    name, if (is.null(output$type)) output$text else format_type(output$type), format(count), how)
  warning(warningCondition(message, class = c("mivela_shape_warning", "mivela_warning"), call = NULL))
}
