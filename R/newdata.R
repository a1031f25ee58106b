# newdata as the model's inputs: `values`, a named list in model order whose elements the native
# library converts to each input's element type, and `dims`, the dimensions of the tensor each
# becomes, checked against what the model declares before anything runs. `batch` is the fixed
# batch the model takes when newdata has another number of rows (scored batch by batch, see
# score_rows()), and `row_names` those of a data frame sent column by column, whose columns
# carry none.

model_input_values <- function(newdata, signature) {
  inputs <- signature$inputs
  columns <- is.data.frame(newdata) && by_column(newdata, signature)
  if (columns) {
    values <- frame_columns(newdata, signature)
  } else if (is.list(newdata) && !is.data.frame(newdata) && !inherits(newdata, "POSIXlt") && !is_sequence_itself(newdata, signature)) {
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
    values[[i]] <- as_input_value(values[[i]], inputs[[i]], if (columns) names(values)[[i]])
    dims[i] <- list(tensor_dims(values[[i]], inputs[[i]]))
  }
  fitted <- fit_declared_dims(values, dims, inputs)
  # As data.matrix() keeps them: row names that are not just the row numbers.
  if (columns && .row_names_info(newdata) > 0L) fitted$row_names <- row.names(newdata)
  fitted
}

# For a model whose one input is a sequence, a list is that sequence, unless it is the list of
# inputs itself: one element, named by the input, that is a list (the sequence).
is_sequence_itself <- function(newdata, signature) {
  inputs <- signature$inputs
  if (length(inputs) != 1L || !identical(inputs[[1L]]$type$kind, "Sequence")) return(FALSE)
  named_input <- length(newdata) == 1L && identical(names(newdata), signature$input_names) && is.list(newdata[[1L]])
  !named_input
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
# natively). A data frame for a numeric input is its matrix. `column`: the column of newdata the
# value is, if it is one.
as_input_value <- function(value, input, column = NULL) {
  if (inherits(value, "onnx_tensor")) return(tensor_input_value(value, input))
  kind <- input$type$kind
  if (identical(kind, "Sequence")) return(as_sequence_value(value, input))
  if (identical(kind, "Map")) return(as_map_value(value, input))
  type <- input$element_type
  if (identical(type, "String")) {
    if (is.character(value) || is.factor(value)) return(value)
    type_stop(value, input, "String tensors (text)", "a character vector or a factor")
  }
  refuse_coded(value, input, column)
  if (is.data.frame(value)) value <- frame_matrix(value, input)
  if (identical(type, "Bool")) {
    if (is.logical(value) && !isS4(value)) return(value)
    type_stop(value, input, "Bool tensors (logical values)", "a logical vector, matrix or array")
  }
  numeric <- (is.double(value) || is.integer(value) || is.logical(value)) && !isS4(value)
  if (numeric || (is.raw(value) && !type %in% float_types)) return(value)
  what <- if (type %in% float_types) "numbers" else "whole numbers"
  type_stop(value, input, sprintf("%s tensors (%s)", type, what), "a numeric vector, matrix, array or data frame")
}

float_types <- c("Float32", "Float64", "Float16", "Bfloat16")

type_stop <- function(value, input, takes, give) {
  input_stop(sprintf("Input %s takes %s; newdata gives %s. Give %s.",
                     quote_name(input$name), takes, describe_value(value), give))
}

# R values whose numbers stand for something else: a factor's are its level codes, a date's
# days since 1970, a time's seconds. Read as numbers they would be scored as those codes (the
# factor of read.csv() that holds ages scores as 1, 2, ...), so a numeric input refuses them and
# says how to write the numbers meant. Each: what it is, what its numbers are, the conversions.
coded_values <- list(
  factor = c("a factor", "its level codes (1, 2, ...), not the values its labels spell",
             "as.numeric(as.character(x)) for the values the labels spell, or as.integer(x) for the level codes"),
  hms = c("a time of day (hms)", "seconds", "as.numeric(x) for seconds"),
  difftime = c("a time difference (difftime)", "in its own units",
               'as.numeric(x, units = "secs") for seconds (or the units you mean)'),
  Date = c("a Date", "days since 1970-01-01", "as.numeric(x) for days since 1970-01-01"),
  POSIXct = c("a date-time (POSIXct)", "seconds since 1970-01-01 UTC", "as.numeric(x) for seconds since 1970-01-01 UTC"),
  POSIXlt = c("a date-time (POSIXlt)", "fields of a list", "as.numeric(as.POSIXct(x)) for seconds since 1970-01-01 UTC")
)

refuse_coded <- function(value, input, column = NULL) {
  kind <- Find(function(class) inherits(value, class), names(coded_values))
  if (is.null(kind)) return(invisible())
  coded <- coded_values[[kind]]
  where <- if (is.null(column)) "" else sprintf(" (column %s of newdata)", quote_name(column))
  input_stop(sprintf("Input %s takes %s; newdata gives it %s%s, whose numbers are %s. Convert it to the numbers you mean: %s.",
                     quote_name(input$name), input_takes(input$element_type), coded[[1L]], where, coded[[2L]], coded[[3L]]))
}

input_takes <- function(element_type) {
  if (identical(element_type, "Bool")) "logical values" else if (element_type %in% float_types) "numbers" else "whole numbers"
}

# The frame as data.matrix() takes it, without its turning text into factor codes.
frame_matrix <- function(frame, input) {
  for (name in names(frame)) refuse_coded(.subset2(frame, name), input, name)
  # data.matrix() fails with a bare R error on matrix and data frame columns.
  usable <- vapply(frame, function(column) (is.numeric(column) || is.logical(column)) && is.null(dim(column)), NA)
  if (!all(usable)) {
    columns <- names(frame)[!usable]
    kinds <- vapply(frame[!usable], function(column) {
      if (is.null(dim(column))) class(column)[[1L]] else sprintf("a %s column", if (is.data.frame(column)) "data frame" else "matrix")
    }, "")
    input_stop(sprintf("Column(s) %s of newdata cannot go to input %s: predict() takes numeric, integer and logical columns, as data.matrix() does.",
                       paste0(quote_name(columns), " (", kinds, ")", collapse = ", "), quote_name(input$name)))
  }
  big <- vapply(frame, inherits, NA, "integer64")
  if (!any(big)) return(data.matrix(frame))
  # data.matrix() would read an integer64 column's bits as doubles. Columns that are all
  # integer64 stay so, exactly; beside doubles, they are doubles, which hold them up to 2^53.
  if (all(big)) {
    frame[] <- lapply(frame, unclass)
    return(structure(data.matrix(frame), class = "integer64"))
  }
  if (!requireNamespace("bit64", quietly = TRUE)) {
    mivela_stop('An integer64 column beside others is read with the package bit64: install.packages("bit64").',
                "mivela_missing_package_error")
  }
  for (name in names(frame)[big]) frame[[name]] <- integer64_as_double(frame[[name]], name)
  data.matrix(frame)
}

integer64_as_double <- function(column, name) {
  # Up to 2^53 a double holds every whole number; the refusal below says why beyond.
  values <- suppressWarnings(bit64::as.double.integer64(column))
  if (any(abs(values) >= 2^53, na.rm = TRUE)) {
    input_stop(sprintf(paste("Column %s of newdata (integer64) holds values of 2^53 or beyond, which the doubles of",
                             "the other columns cannot all hold: give every column as integer64."), quote_name(name)))
  }
  values
}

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
# input has that first dimension and newdata the same number of rows for all.
fit_declared_dims <- function(values, dims, inputs) {
  batch <- NULL
  misfits <- which(!vapply(seq_along(values), function(i) dims_fit(dims[[i]], inputs[[i]]$dims, inputs[[i]]$rank0), NA))
  if (length(misfits)) {
    batch <- fixed_batch(dims, inputs)
    if (is.null(batch)) dims_stop(dims[[misfits[[1L]]]], values[[misfits[[1L]]]], inputs[[misfits[[1L]]]])
  }
  check_shared_dims(dims, inputs)
  list(values = values, dims = dims, batch = batch)
}

# A dimension that the model names alike in several places (the batch of ids and mask, say)
# has one size: newdata that gives it two is refused here, naming both inputs, rather than by
# the runtime in the words of its own sources.
check_shared_dims <- function(dims, inputs) {
  seen <- list()  # per symbol: the input and position where it was first met
  for (i in seq_along(inputs)) {
    symbols <- inputs[[i]]$symbols
    if (length(symbols) != length(dims[[i]])) next
    for (k in which(nzchar(symbols))) {
      first <- seen[[symbols[[k]]]]
      if (is.null(first)) {
        seen[[symbols[[k]]]] <- c(i, k)
      } else if (dims[[first[[1L]]]][[first[[2L]]]] != dims[[i]][[k]]) {
        shared_dims_stop(symbols[[k]], inputs[c(first[[1L]], i)], dims[c(first[[1L]], i)])
      }
    }
  }
}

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
                     quote_name(input$name), format_type(input$type), given, hint))
}

describe_value <- function(value) {
  if (is.null(value)) return("NULL")
  if (isS4(value) || (is.object(value) && !is.factor(value))) return(paste("an object of class", class(value)[[1L]]))
  if (is.list(value)) return("a list")
  paste(typeof(value), "values")
}

input_stop <- function(message) mivela_stop(message, "mivela_input_validation_error")
