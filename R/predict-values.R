# Inputs that are not tensors: a sequence of tensors, given as a list of arrays, and a map, given
# as a named vector whose names are the keys (as dictionary-vectorizer pipelines take a record).
# Each is checked here, with R's indices, before the native library makes the runtime's value.

# The value itself, once its R type suits the input's element type (its values are checked
# natively). A data frame for a numeric input is its matrix. `column`: the column of newdata the
# value is, if it is one.
as_input_value <- function(session, value, input, column = NULL) {
  if (inherits(value, "onnx_tensor")) return(tensor_input_value(value, input))
  kind <- input$type$kind
  if (identical(kind, "Sequence")) return(as_sequence_value(session, value, input))
  if (identical(kind, "Map")) return(as_map_value(session, value, input))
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
  need_package("bit64", "An integer64 column beside others")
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

# The list of arrays, each converted as a tensor of the sequence's element type. An empty
# sequence is refused: the runtime makes a sequence from its tensors, and none says the type.
as_sequence_value <- function(session, value, input) {
  name <- quote_name(input$name)
  if (!is.list(value) || is.data.frame(value) || (is.object(value) && !identical(class(value), "list"))) {
    type_stop(value, input, sprintf("a sequence of tensors (%s)", format_type(input$type)), "a list of arrays, one per tensor")
  }
  if (!length(value)) {
    input_stop(sprintf("Input %s takes a sequence of tensors (%s); newdata gives an empty list, which says nothing of their type. Give at least one array.",
                       name, format_type(input$type)))
  }
  element <- signature_entry(input$name, input$type$element)
  ranks <- integer(length(value))
  for (k in seq_along(value)) {
    part <- value[[k]]
    if (is.list(part) || is.null(part)) {
      input_stop(sprintf("Element [[%d]] of input %s is %s; the elements of a sequence are arrays (%s).",
                         k, name, describe_value(part), format_type(input$type$element)))
    }
    element$name <- sprintf("%s[[%d]]", input$name, k)
    value[[k]] <- as_input_value(session, part, element)
    dims <- if (is.null(dim(part))) length(part) else dim(part)
    if (!fits_declared(session, input$name, dims)) {
      input_stop(sprintf("Element [[%d]] of input %s has dims %s; the sequence holds tensors %s.",
                         k, name, format_dims(dims), format_type(input$type$element)))
    }
    ranks[[k]] <- length(dims)
  }
  mixed <- which(ranks != ranks[[1L]])
  if (length(mixed)) {
    input_stop(sprintf("The tensors of a sequence have one rank, but element [[1]] of input %s has %d dimension(s) and element [[%d]] %d.",
                       name, ranks[[1L]], mixed[[1L]], ranks[[mixed[[1L]]]]))
  }
  unname(value)
}

# list(keys, values): the names as text, or as whole numbers for Int64 keys (int64_keys()); the values as a
# tensor of the map's value type.
as_map_value <- function(session, value, input) {
  name <- quote_name(input$name)
  type <- input$type
  if (!is.atomic(value) || is.null(value) || length(dim(value)) > 1L) {
    type_stop(value, input, sprintf("a map (%s)", format_type(type)), "a named vector, its names the keys")
  }
  keys <- names(value)
  if (length(value) && is.null(keys)) {
    input_stop(sprintf("Input %s takes a map (%s): give a named vector, its names the keys; newdata gives values without names.",
                       name, format_type(type)))
  }
  if (is.null(keys)) keys <- character()
  missing <- which(is.na(keys) | !nzchar(keys))
  if (length(missing)) {
    input_stop(sprintf("Element [%d] of map input %s has no key: its name is %s.", missing[[1L]], name,
                       if (is.na(keys[[missing[[1L]]]])) "NA" else "empty"))
  }
  if (anyDuplicated(keys)) {
    input_stop(sprintf("Map input %s has the key %s more than once.", name, quote_name(keys[[anyDuplicated(keys)]])))
  }
  if (identical(type$key, "Int64")) {
    keys <- int64_keys(keys, name)
  } else {
    keys <- enc2utf8(keys)
  }
  entry <- list(name = input$name, type = list(kind = "Tensor", element_type = type$value), element_type = type$value)
  values <- value
  names(values) <- NULL
  list(keys = keys, values = as_input_value(session, values, entry))
}

# Int64 keys from names that are plain decimal integers: ASCII digits, a leading minus for a
# negative one, below 2^53 in magnitude (an R number holds those exactly). as.numeric() would also
# take " 7", "7.0", "1e1" and "0x10", so that two spellings of one key passed as two keys; the
# duplicate check is made on the numbers ("07" and "7", "-0" and "0" are one key each).
int64_keys <- function(keys, name) {
  numbers <- rep(NA_real_, length(keys))
  plain <- grepl("^-?[0-9]+$", keys)
  numbers[plain] <- as.numeric(keys[plain])
  bad <- which(is.na(numbers) | abs(numbers) >= 2^53)
  if (length(bad)) {
    input_stop(sprintf(paste("Map input %s has Int64 keys, but the name of element [%d], %s, is not a plain decimal",
                             "integer (digits, a leading minus for a negative one, below 2^53 in magnitude)."),
                       name, bad[[1L]], quote_name(keys[[bad[[1L]]]])))
  }
  twice <- anyDuplicated(numbers)
  if (twice) {
    first <- match(numbers[[twice]], numbers)
    input_stop(sprintf("Map input %s has the Int64 key %s more than once: the names of elements [%d] and [%d], %s and %s.",
                       name, format(numbers[[twice]], scientific = FALSE), first, twice, quote_name(keys[[first]]),
                       quote_name(keys[[twice]])))
  }
  numbers
}
