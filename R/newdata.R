# newdata as the model's inputs: `values`, a named list in model order whose elements run() can
# send (double or integer arrays for Float32 inputs, character vectors for String inputs), and
# `dims`, the dimensions of the tensor each becomes, checked against the type and dimensions the
# model declares before anything runs.

model_input_values <- function(newdata, signature) {
  if (is_input_list(newdata, signature)) {
    values <- match_inputs(as.list(newdata), signature)
  } else if (length(signature$inputs) == 1L) {
    values <- list(newdata)
    names(values) <- signature$input_names
  } else {
    input_stop(sprintf("The model has %d inputs (%s); give newdata as a list with one element per input, named by input.",
                       length(signature$inputs), name_list(signature$input_names)))
  }
  dims <- values
  for (i in seq_along(values)) {
    input <- signature$inputs[[i]]
    values[[i]] <- as_input_value(values[[i]], input)
    dims[[i]] <- tensor_dims(values[[i]])
    declared <- input$dims
    # No dimensions at all is also how a model that does not state the shape reads.
    if (length(declared) && (length(dims[[i]]) != length(declared) || !all(dims[[i]] == declared, na.rm = TRUE))) {
      dims_stop(dims[[i]], values[[i]], input)
    }
  }
  list(values = values, dims = dims)
}

# A list holds one element per input; a data frame does so too, unless the model takes a single
# Float32 input, which then gets the whole frame as a matrix.
is_input_list <- function(newdata, signature) {
  if (!is.list(newdata)) return(FALSE)
  if (!is.data.frame(newdata)) return(TRUE)
  length(signature$inputs) != 1L || !identical(signature$inputs[[1L]]$element_type, "Float32")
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

as_input_value <- function(value, input) {
  if (identical(input$element_type, "String")) return(as_text_input(value, input))
  if (is.double(value) && !is.object(value)) return(value)
  if (is.data.frame(value)) value <- frame_matrix(value, input$name)
  if (is.factor(value)) value <- as.integer(value)
  # run() sends an integer NA as -2147483648; as a double it becomes NaN, as R users expect.
  if (is.logical(value) || (is.integer(value) && anyNA(value))) storage.mode(value) <- "double"
  if (!(is.double(value) || is.integer(value)) || isS4(value)) {
    input_stop(sprintf("Input %s takes Float32 tensors (numbers); newdata gives %s. Give a numeric vector, matrix, array or data frame.",
                       encodeString(input$name, quote = '"'), describe_value(value)))
  }
  value
}

as_text_input <- function(value, input) {
  if (is.factor(value)) value <- as.character(value)
  if (!is.character(value)) {
    input_stop(sprintf("Input %s takes String tensors (text); newdata gives %s. Give a character vector.",
                       encodeString(input$name, quote = '"'), describe_value(value)))
  }
  value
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

# The dimensions of the tensor run() makes of a value: its dim, or its length. Text is one-dimensional.
tensor_dims <- function(value) {
  if (is.character(value)) return(length(value))
  dims <- dim(value)
  if (is.null(dims)) length(value) else dims
}

dims_stop <- function(dims, value, input) {
  declared <- input$dims
  given <- if (is.null(dim(value)) || is.character(value)) paste("a vector of length", format(length(value))) else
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
