# newdata as the model's inputs: `values`, a named list in model order whose elements the native
# library converts to each input's element type, and `dims`, the dimensions of the tensor each
# becomes, checked against what the model declares before anything runs. `batch` is the fixed
# batch the model takes when newdata has another number of rows (scored batch by batch, see
# score_rows()), and `rows` newdata's number of rows.

model_input_values <- function(newdata, signature) {
  inputs <- signature$inputs
  if (is.data.frame(newdata) && by_column(newdata, signature)) {
    values <- frame_columns(newdata, signature)
  } else if (is.list(newdata) && !is.data.frame(newdata)) {
    values <- match_inputs(newdata, signature)
  } else if (length(inputs) == 1L) {
    values <- list(newdata)
    names(values) <- signature$input_names
  } else {
    input_stop(sprintf("The model has %d inputs (%s); give newdata as a list with one element per input, named by input, or a data frame with a column per input.",
                       length(inputs), name_list(signature$input_names)))
  }
  dims <- values
  for (i in seq_along(values)) {
    values[[i]] <- as_input_value(values[[i]], inputs[[i]])
    dims[[i]] <- tensor_dims(values[[i]], inputs[[i]])
  }
  fit_declared_dims(values, dims, inputs)
}

# A data frame goes column by column when its columns are named like the inputs: always for a
# model with several inputs or a text input, and for one numeric input when a column bears its
# name. Otherwise it is that one input's matrix, as data.matrix() makes it.
by_column <- function(frame, signature) {
  inputs <- signature$inputs
  length(inputs) != 1L || identical(inputs[[1L]]$element_type, "String") || signature$input_names %in% names(frame)
}

# Columns the model does not take are left out, as predict() methods of R's models leave them.
frame_columns <- function(frame, signature) {
  missing <- setdiff(signature$input_names, names(frame))
  if (length(missing)) {
    input_stop(sprintf("newdata lacks the column(s) %s for the model's input(s) of that name; the model's inputs are %s.",
                       name_list(missing), name_list(signature$input_names)))
  }
  values <- lapply(signature$input_names, function(name) .subset2(frame, name))
  names(values) <- signature$input_names
  values
}

match_inputs <- function(values, signature) {
  given <- names(values)
  if (is.null(given) || !all(nzchar(given))) {
    input_stop(sprintf("Every element of newdata needs the name of the input it goes to (%s).", name_list(signature$input_names)))
  }
  missing <- setdiff(signature$input_names, given)
  extra <- setdiff(given, signature$input_names)
  if (length(missing) || length(extra)) {
    input_stop(paste0("newdata ",
      if (length(missing)) paste0("lacks the model's input(s) ", name_list(missing)),
      if (length(missing) && length(extra)) " and ",
      if (length(extra)) paste0("has element(s) ", name_list(extra), " that are not inputs"),
      "; the model's inputs are ", name_list(signature$input_names), "."))
  }
  if (anyDuplicated(given)) input_stop(sprintf("newdata names input(s) %s more than once.", name_list(unique(given[duplicated(given)]))))
  values[signature$input_names]
}

# The value itself, once its R type suits the input's element type (its values are checked
# natively). A data frame for a numeric input is its matrix.
as_input_value <- function(value, input) {
  type <- input$element_type
  if (identical(type, "String")) {
    if (is.character(value) || is.factor(value)) return(value)
    type_stop(value, input, "String tensors (text)", "a character vector or a factor")
  }
  if (is.data.frame(value)) value <- frame_matrix(value, input$name)
  if (identical(type, "Bool")) {
    if (is.logical(value) && !isS4(value)) return(value)
    type_stop(value, input, "Bool tensors (logical values)", "a logical vector, matrix or array")
  }
  numeric <- (is.double(value) || is.integer(value) || is.logical(value) || is.factor(value)) && !isS4(value)
  if (numeric || (is.raw(value) && !type %in% float_types)) return(value)
  what <- if (type %in% float_types) "numbers" else "whole numbers"
  type_stop(value, input, sprintf("%s tensors (%s)", type, what), "a numeric vector, matrix, array or data frame")
}

float_types <- c("Float32", "Float64", "Float16", "Bfloat16")

type_stop <- function(value, input, takes, give) {
  input_stop(sprintf("Input %s takes %s; newdata gives %s. Give %s.",
                     encodeString(input$name, quote = '"'), takes, describe_value(value), give))
}

# The frame as data.matrix() takes it, without its turning text into factor codes.
frame_matrix <- function(frame, input_name) {
  # data.matrix() fails with a bare R error on matrix and data frame columns.
  usable <- vapply(frame, function(column) {
    (is.numeric(column) || is.logical(column) || is.factor(column)) && is.null(dim(column))
  }, NA)
  if (!all(usable)) {
    columns <- names(frame)[!usable]
    kinds <- vapply(frame[!usable], function(column) {
      if (is.null(dim(column))) class(column)[[1L]] else sprintf("a %s column", if (is.data.frame(column)) "data frame" else "matrix")
    }, "")
    input_stop(sprintf("Column(s) %s of newdata cannot go to input %s: predict() takes numeric, integer, logical and factor columns, as data.matrix() does.",
                       paste0(encodeString(columns, quote = '"'), " (", kinds, ")", collapse = ", "),
                       encodeString(input_name, quote = '"')))
  }
  data.matrix(frame)
}

# The dimensions of the tensor a value becomes: its dim, or its length. A single value without
# dim goes as a scalar to an input of rank 0, and a data frame's column as a one-column matrix
# to an input of two dimensions.
tensor_dims <- function(value, input) {
  dims <- dim(value)
  if (!is.null(dims)) return(dims)
  declared <- input$dims
  if (isTRUE(input$rank0) && length(value) == 1L) return(integer())
  if (length(declared) == 2L && identical(declared[[2L]], 1)) return(c(length(value), 1L))
  length(value)
}

# The dims must be those the model declares, where it declares them. A model with a fixed first
# dimension (a batch of 1, say) also takes any number of rows, scored batch by batch, when every
# input has that first dimension and newdata the same number of rows for all.
fit_declared_dims <- function(values, dims, inputs) {
  batch <- NULL
  misfits <- which(!vapply(seq_along(values), function(i) dims_fit(dims[[i]], inputs[[i]]$dims, inputs[[i]]$rank0), NA))
  if (length(misfits)) {
    batch <- fixed_batch(dims, inputs)
    if (is.null(batch)) dims_stop(dims[[misfits[[1L]]]], values[[misfits[[1L]]]], inputs[[misfits[[1L]]]])
  }
  list(values = values, dims = dims, batch = batch)
}

# No dimensions at all is also how a model that does not state the shape reads; a shape it
# declares of rank 0 takes a single value.
dims_fit <- function(dims, declared, rank0 = FALSE) {
  if (!length(declared)) return(!isTRUE(rank0) || !length(dims))
  length(dims) == length(declared) && all(dims == declared | is.na(declared))
}

fixed_batch <- function(dims, inputs) {
  batch <- vapply(inputs, function(input) if (length(input$dims)) input$dims[[1L]] else NA, 0)
  rows <- vapply(dims, function(d) if (length(d)) as.numeric(d[[1L]]) else NA, 0)
  if (anyNA(batch) || length(unique(batch)) != 1L || anyNA(rows) || length(unique(rows)) != 1L) return(NULL)
  rest_fits <- vapply(seq_along(dims), function(i) dims_fit(dims[[i]][-1L], inputs[[i]]$dims[-1L]), NA)
  if (!all(rest_fits)) return(NULL)
  batch[[1L]]
}

dims_stop <- function(dims, value, input) {
  declared <- input$dims
  given <- if (is.null(dim(value))) paste("a vector of length", format(length(value))) else
    sprintf("an array with dims %s", format_dims(dims))
  hint <- if (is.null(dim(value)) && length(declared) == 2L) " For one observation, give a one-row matrix: matrix(x, nrow = 1)." else ""
  input_stop(sprintf("Input %s is %s; newdata gives %s. Element [i, j, ...] of an R array is element [i, j, ...] of the tensor: observations go in rows.%s",
                     encodeString(input$name, quote = '"'), format_type(input$type), given, hint))
}

describe_value <- function(value) {
  if (is.null(value)) return("NULL")
  if (isS4(value) || (is.object(value) && !is.factor(value))) return(paste("an object of class", class(value)[[1L]]))
  if (is.list(value)) return("a list")
  paste(typeof(value), "values")
}

name_list <- function(names) paste(encodeString(names, quote = '"'), collapse = ", ")

input_stop <- function(message) mivela_stop(message, "mivela_input_validation_error")
