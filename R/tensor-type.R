# How the types of inputs and outputs read: the native library describes them as data (see
# session_signature()); here they are written for people, and texts the library quoted are read
# back.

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

# What R values an input of `type` takes: a tensor by its element type, a sequence a list of
# arrays, a map a named vector.
input_takes_text <- function(type, element_type) {
  kind <- if (is.null(type)) "Tensor" else type$kind
  if (identical(kind, "Sequence") && sendable_input(type)) {
    return(paste("a list of arrays of", takes_text(type$element$element_type)))
  }
  if (identical(kind, "Map") && sendable_input(type)) {
    keys <- if (identical(type$key, "String")) "text" else "whole numbers"
    return(sprintf("a named vector of %s, its names the keys (%s)", takes_text(type$value), keys))
  }
  takes_text(element_type)
}

# What R values an input takes, by its element type.
takes_text <- function(element_type) {
  if (element_type %in% float_types) return("numbers (double, integer, logical)")
  if (element_type %in% integer_types) return("whole numbers (integer, double, logical, raw, integer64)")
  if (identical(element_type, "Bool")) return("logical values")
  if (identical(element_type, "String")) return("text (character, factor)")
  "nothing mivela can send"
}
