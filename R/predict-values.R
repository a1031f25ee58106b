# Inputs that are not tensors: a sequence of tensors, given as a list of arrays, and a map, given
# as a named vector whose names are the keys (as dictionary-vectorizer pipelines take a record).
# Each is checked here, with R's indices, before the native library makes the runtime's value.

# The list of arrays, each converted as a tensor of the sequence's element type. An empty
# sequence is refused: the runtime makes a sequence from its tensors, and none says the type.
as_sequence_value <- function(value, input) {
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
    value[[k]] <- as_input_value(part, element)
    dims <- if (is.null(dim(part))) length(part) else dim(part)
    if (length(element$dims) && !dims_fit(dims, element$dims)) {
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
as_map_value <- function(value, input) {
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
  list(keys = keys, values = as_input_value(values, entry))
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
