# The answer of POST /predict written as JSON with every number as the model computed it:
# integers as their digits (integer64 beyond 2^53), Float64 with the shortest text that reads
# back to the same double, Float32 (and 16-bit floats) with the shortest that reads back to the
# same float. A value that is not finite, or NA, is null.

# One JSON object, an output per member: a vector as an array (also of one value), an array
# as arrays of rows, a matrix with column names (a classifier's probabilities) as records
# named by column. As raw bytes (UTF-8), which httpuv sends as they are: made into a text, a
# 1,000-row answer would cost R more than writing it. `keys`: json_keys() of the outputs' names,
# made once where they are known.
api_json <- function(outputs, element_types, keys = NULL) {
  if (is.null(keys)) keys <- json_keys(names(outputs))
  values <- unname(outputs)
  kinds <- integer(length(values))
  columns <- vector("list", length(values))
  for (i in seq_along(values)) {
    value <- values[[i]]
    name <- names(outputs)[[i]]
    type <- if (name %in% names(element_types)) element_types[[name]] else NA_character_
    dims <- dim(value)
    # Doubles as a vector or a matrix, the usual answer, written natively with the object.
    if (is.double(value) && !inherits(value, "integer64") && length(dims) < 3L && (is.null(dims) || dims[[1L]] > 0L)) {
      kinds[[i]] <- json_number_kind(type)
      if (length(dims) == 1L) values[[i]] <- as.vector(value)
      if (length(dims) == 2L && !is.null(colnames(value))) columns[[i]] <- json_keys(colnames(value))
    } else {
      values[[i]] <- json_nested(json_values(value, type), dims, colnames(value))
    }
  }
  call_native(.Call(mivela_json_object, keys, values, kinds, columns))
}

# The members' keys: names as JSON texts followed by ":".
json_keys <- function(names) if (length(names)) paste0(json_strings(names), ":") else character()

# An answer's bytes as text, for routers that send text (plumber's).
json_text <- function(bytes) {
  if (!is.raw(bytes)) return(bytes)
  text <- rawToChar(bytes)
  Encoding(text) <- "UTF-8"
  text
}

# Each value's JSON text, in the value's order.
json_values <- function(value, type) {
  text <- if (inherits(value, "integer64")) as.character(value) else
    if (is.logical(value)) ifelse(value, "true", "false") else
    if (is.character(value) || is.factor(value)) json_strings(as.character(value)) else
    if (is.integer(value)) as.character(value) else
    if (is.double(value)) json_doubles(value, type) else
    mivela_stop(sprintf("An output of R type %s cannot be written as JSON.", typeof(value)), "mivela_data_conversion_error")
  missing <- if (inherits(value, "integer64") || !is.double(value)) is.na(value) else !is.finite(value)
  text[missing] <- "null"
  text
}

json_doubles <- function(value, type) {
  value <- as.vector(value)
  text <- character(length(value))
  finite <- is.finite(value)
  x <- value[finite]
  text[finite] <- switch(json_number_kind(type) + 1L, shortest(x, FALSE), shortest(x, TRUE), sprintf("%.0f", x))
  text
}

# How a double of an output of this element type is written: 0 the shortest text of the double,
# 1 of the float, 2 a whole number's digits.
json_number_kind <- function(type) {
  if (is.na(type)) return(0L)
  if (startsWith(type, "Int") || startsWith(type, "int") || startsWith(type, "Uint") || startsWith(type, "UInt")) return(2L)
  if (type %in% c("Float32", "Float16", "Bfloat16")) 1L else 0L
}

# The shortest text that reads back to the same double, or the same float, in C++'s to_chars.
shortest <- function(x, float) call_native(.Call(mivela_number_texts, as.double(x), float))

# Texts as JSON strings.
json_strings <- function(x) {
  if (!length(x)) return(character())
  plain <- grepl("^[A-Za-z0-9_.:/ -]*$", x, perl = TRUE)
  x[plain] <- paste0('"', x[plain], '"')
  if (!all(plain)) x[!plain] <- vapply(x[!plain], yyjsonr::write_json_str, "", opts = list(auto_unbox = TRUE))
  x
}

# The texts of an array as nested JSON arrays, the first dimension outermost; a matrix with
# column names as records.
json_nested <- function(text, dims, columns) {
  if (length(dims) < 2L) return(paste0("[", paste(text, collapse = ","), "]"))
  if (!is.null(columns) && length(dims) == 2L) {
    return(json_rows(text, dims, "{", "}", json_keys(columns)))
  }
  json_rows(text, dims, "[", "]")
}

# Column-major texts joined along the last dimension, then the one before, down to the first;
# a matrix's rows natively, as records under `keys` (JSON texts followed by ":") when given.
json_rows <- function(text, dims, open, close, keys = NULL) {
  if (any(dims == 0L)) {
    inner <- if (length(dims) == 1L || dims[[1L]] == 0L) "" else json_rows(character(), dims[-1L], "[", "]")
    return(paste0("[", paste(rep(inner, dims[[1L]]), collapse = ","), "]"))
  }
  if (length(dims) == 2L) return(call_native(.Call(mivela_json_rows, text, as.integer(dims[[1L]]), keys)))
  for (k in rev(seq_along(dims))[-length(dims)]) {
    outer <- prod(dims[seq_len(k - 1L)])
    pieces <- split(text, rep(seq_len(dims[[k]]), each = outer))
    text <- paste0(if (k == length(dims)) open else "[", do.call(paste, c(unname(pieces), sep = ",")),
                   if (k == length(dims)) close else "]")
  }
  paste0("[", paste(text, collapse = ","), "]")
}
