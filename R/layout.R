# Between R's arrays and the row-major tensors the runtime exchanges. R stores arrays with the
# first index varying fastest and the runtime with the last, so keeping R's indexing (tensor
# element [i, j, ...] is X[i, j, ...]) means reversing the axes on the way in and on the way
# out; the native library does that while it converts. Layout "storage" skips both and gives
# run()'s own reading.

layout_arg <- function(layout) {
  if (identical(layout, "r") || identical(layout, c("r", "storage"))) return("r")
  if (identical(layout, "storage")) return("storage")
  input_stop('layout must be "r" (R\'s indexing) or "storage" (run()\'s storage-order reading).')
}

# The outputs of the model for the inputs (named, in model order, with the dims of their
# tensors), converted natively as `options` says (see scoring_options()). A run stopped at its
# time limit says which limit it was.
native_predict <- function(session, values, dims, options) {
  if (!is.null(options$tensors)) return(native_predict_tensors(session, values, dims, options))
  outputs <- call_native(.Call(mivela_predict, session, values, dims, options$outputs, options$reverse_axes,
                         options$na_string, options$integer64, native_run_settings(options$run)),
                         on_failure = function(failure) {
                           if (failure$class == "mivela_timeout_error") timeout_stop(options$run$timeout)
                           raise_failure(failure)
                         })
  if (!is.null(attr(outputs, "mivela_warnings"))) outputs <- raise_input_warnings(outputs)
  outputs
}

# The native library notes what it had to warn about (a number beyond a float type's range) on
# its result; the warnings are raised here, as R's own conversions raise theirs.
raise_input_warnings <- function(values) {
  texts <- attr(values, "mivela_warnings")
  attr(values, "mivela_warnings") <- NULL
  for (text in texts) {
    warning(warningCondition(text, class = c("mivela_conversion_warning", "mivela_warning"), call = NULL))
  }
  values
}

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
