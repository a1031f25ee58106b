# Reading the type texts of descriptions taken from a session, such as
#   Tensor { ty: Float32, shape: [-1, 3], dimension_symbols: SymbolicDimensions(["batch", ""]) }
# The model's dimensions and their symbolic names reach R only through these texts (the shape of
# such a description is a placeholder), so shapes and element types are read from here.

# A type as a list: kind "Tensor" (element_type, dims with NA for a dimension the model leaves
# open, symbols with "" where a dimension has no name), "Sequence" or "Optional" (element: the
# type inside), "Map" (key, value); NULL for a text that is none of these.
parse_type_text <- function(text) {
  if (!is.character(text) || length(text) != 1L || is.na(text)) return(NULL)
  if (startsWith(text, "Tensor { ")) return(parse_tensor_type(text))
  for (kind in c("Sequence", "Optional")) {
    opening <- paste0(kind, "(")
    if (startsWith(text, opening) && endsWith(text, ")")) {
      inner <- parse_type_text(substr(text, nchar(opening) + 1L, nchar(text) - 1L))
      return(if (!is.null(inner)) list(kind = kind, element = inner))
    }
  }
  parts <- regmatches(text, regexec("^Map \\{ key: (\\w+), value: (\\w+) \\}$", text))[[1L]]
  if (length(parts) == 3L) return(list(kind = "Map", key = parts[[2L]], value = parts[[3L]]))
  NULL
}

tensor_type_pattern <- paste0(
  "^Tensor \\{ ty: (\\w+), shape: \\[([-0-9, ]*)\\], ",
  "dimension_symbols: SymbolicDimensions\\(\\[(.*)\\]\\) \\}$"
)

parse_tensor_type <- function(text) {
  parts <- regmatches(text, regexec(tensor_type_pattern, text))[[1L]]
  if (length(parts) != 4L) return(NULL)
  dims <- if (nzchar(parts[[3L]])) as.numeric(strsplit(parts[[3L]], ", ", fixed = TRUE)[[1L]]) else numeric()
  quoted <- regmatches(parts[[4L]], gregexpr('"(?:[^"\\\\]|\\\\.)*"', parts[[4L]], perl = TRUE))[[1L]]
  if (anyNA(dims) || length(quoted) != length(dims)) return(NULL)
  symbols <- vapply(quoted, function(q) unescape_text(substr(q, 2L, nchar(q) - 1L)), "", USE.NAMES = FALSE)
  dims[dims < 0] <- NA
  list(kind = "Tensor", element_type = parts[[2L]], dims = dims, symbols = symbols)
}

# The inverse of the native library's quoting (a backslash before a quote or a backslash; \n,
# \r, \t, \0; \u{hex} for other unprintable characters). R strings cannot hold NUL, so \0 stays.
unescape_text <- function(body) {
  if (!grepl("\\", body, fixed = TRUE)) return(body)
  tokens <- regmatches(body, gregexpr("\\\\u\\{[0-9a-f]+\\}|\\\\.|[^\\\\]+|\\\\$", body, perl = TRUE))[[1L]]
  simple <- c('\\"' = '"', "\\\\" = "\\", "\\n" = "\n", "\\r" = "\r", "\\t" = "\t")
  out <- vapply(tokens, function(token) {
    if (!is.na(simple[token])) return(simple[[token]])
    if (startsWith(token, "\\u{")) {
      code <- strtoi(substr(token, 4L, nchar(token) - 1L), 16L)
      character <- if (!is.na(code)) intToUtf8(code) else NA_character_
      if (!is.na(character)) return(character)
    }
    token
  }, "", USE.NAMES = FALSE)
  paste(out, collapse = "")
}

# How a type reads in printed descriptions: "Float32 [batch, 3]", "Sequence(Float32 [n])",
# "Map(Int64 -> Float32)", "Optional(...)". A dimension shows its symbol, else its size, else "?".
format_type <- function(type) {
  switch(type$kind,
    Tensor = paste0(type$element_type, " ", format_dims(type$dims, type$symbols)),
    Sequence = , Optional = paste0(type$kind, "(", format_type(type$element), ")"),
    Map = paste0("Map(", type$key, " -> ", type$value, ")")
  )
}

format_dims <- function(dims, symbols = rep("", length(dims))) {
  shown <- ifelse(nzchar(symbols), quote_if_needed(symbols), ifelse(is.na(dims), "?", format(dims, scientific = FALSE, trim = TRUE)))
  paste0("[", paste(shown, collapse = ", "), "]")
}

# Names and symbols are shown as they are unless they could be misread (empty, or holding
# blanks, punctuation or control characters); those are quoted with escapes.
quote_if_needed <- function(text) {
  plain <- grepl("^[[:alnum:]_.]+$", text)
  ifelse(plain, text, encodeString(text, quote = '"'))
}
