# The dimensions of the tensors newdata becomes, and the shapes the model declares for them. The
# native library holds the rules (which dims fit, a fixed batch, dimensions named alike), as it
# checks every tensor again while it converts; R asks before converting anything, and says what
# does not fit in R's terms.

# The dimensions of the tensor a value becomes: its dim, or its length. A single value without
# dim goes as a scalar to an input of rank 0, and a data frame's column as a one-column matrix
# to an input of two dimensions.
tensor_dims <- function(value, input) {
  kind <- input$type$kind
  if (identical(kind, "Sequence")) return(lapply(value, function(part) if (is.null(dim(part))) length(part) else dim(part)))
  if (identical(kind, "Map")) return(NULL)
  dims <- dim(value)
  if (!is.null(dims)) return(dims)
  declared <- input$dims
  if (isTRUE(input$rank0) && length(value) == 1L) return(integer())
  if (length(declared) == 2L && identical(declared[[2L]], 1)) return(c(length(value), 1L))
  length(value)
}

# The dims must be those the model declares, where it declares them. A model with a fixed first
# dimension (a batch of 1, say) also takes any number of rows, scored batch by batch, when every
# input has that first dimension and newdata the same number of rows for all. A dimension that
# the model names alike in several places (the batch of ids and mask, say) has one size:
# newdata that gives it two is refused here, naming both inputs, rather than by the runtime in
# the words of its own sources. `dims`: per input, NULL for a map and a list for a sequence,
# whose tensors as_sequence_value() has checked.
fit_declared_dims <- function(session, values, dims, inputs) {
  fit <- call_native(.Call(mivela_input_shapes, session, dims))
  misfit <- fit$misfit
  if (misfit) dims_stop(dims[[misfit]], values[[misfit]], inputs[[misfit]])
  at <- fit$shared
  if (length(at)) shared_dims_stop(inputs[[at[[1L]]]]$symbols[[at[[2L]]]], inputs[at[c(1L, 3L)]], dims[at[c(1L, 3L)]])
  list(values = values, dims = dims, batch = fit$batch)
}

# Whether dims fit an input or initializer named `name`, or a tensor of the sequence so named.
fits_declared <- function(session, name, dims) call_native(.Call(mivela_shape_fits, session, name, dims))

shared_dims_stop <- function(symbol, inputs, dims) {
  shapes <- vapply(seq_along(inputs), function(j) sprintf("%s (%s, given as %s)", quote_name(inputs[[j]]$name),
                                                           format_type(inputs[[j]]$type), format_dims(dims[[j]])), "")
  where <- if (identical(inputs[[1L]]$name, inputs[[2L]]$name)) {
    sprintf("Input %s names the dimension %s twice", shapes[[1L]], quote_name(symbol))
  } else {
    sprintf("Inputs %s and %s share the dimension %s", shapes[[1L]], shapes[[2L]], quote_name(symbol))
  }
  input_stop(paste0(where, ", so newdata must give it one size."))
}

dims_stop <- function(dims, value, input) {
  declared <- input$dims
  given <- if (is.null(dim(value))) paste("a vector of length", format(length(value))) else
    sprintf("an array with dims %s", format_dims(dims))
  hint <- if (is.null(dim(value)) && length(declared) == 2L) " For one observation, give a one-row matrix: matrix(x, nrow = 1)." else ""
  input_stop(sprintf("Input %s is %s; newdata gives %s. Element [i, j, ...] of an R array is element [i, j, ...] of the tensor: observations go in rows.%s",
                     quote_name(input$name), format_type(input$type), given, hint))
}
