# Reading the type texts of session descriptions, and how types read when printed.

tensor <- function(element_type, dims, symbols) list(kind = "Tensor", element_type = element_type, dims = dims, symbols = symbols)

test_that("type texts become element types, dimensions (NA when open) and symbols", {
  cases <- list(
    list('Tensor { ty: Float32, shape: [-1, 3], dimension_symbols: SymbolicDimensions(["batch", ""]) }',
         tensor("Float32", c(NA, 3), c("batch", "")), "Float32 [batch, 3]"),
    list("Tensor { ty: Int64, shape: [], dimension_symbols: SymbolicDimensions([]) }",
         tensor("Int64", numeric(), character()), "Int64 []"),
    list('Tensor { ty: String, shape: [-1, 4294967296], dimension_symbols: SymbolicDimensions(["", ""]) }',
         tensor("String", c(NA, 4294967296), c("", "")), "String [?, 4294967296]"),
    # Symbols with the native quoting: quote, backslash, tab, a comma and bracket, a code point.
    list(r"(Tensor { ty: Float32, shape: [-1, -1, -1, -1], dimension_symbols: SymbolicDimensions(["ba\"tch", "back\\slash", "tab\there", "a, b]\u{301}"]) })",
         tensor("Float32", rep(NA_real_, 4), c('ba"tch', "back\\slash", "tab\there", "a, b]\u0301")),
         'Float32 ["ba\\"tch", "back\\\\slash", "tab\\there", "a, b]\u0301"]'),
    list('Sequence(Map { key: Int64, value: Float32 })',
         list(kind = "Sequence", element = list(kind = "Map", key = "Int64", value = "Float32")),
         "Sequence(Map(Int64 -> Float32))"),
    list('Optional(Tensor { ty: Float64, shape: [2], dimension_symbols: SymbolicDimensions([""]) })',
         list(kind = "Optional", element = tensor("Float64", 2, "")), "Optional(Float64 [2])")
  )
  for (case in cases) {
    type <- mivela:::parse_type_text(case[[1]])
    expect_identical(type, case[[2]], info = case[[1]])
    expect_identical(mivela:::format_type(type), case[[3]], info = case[[1]])
  }
})

test_that("texts that are not type texts read as unknown", {
  texts <- list("Float32", "", NA_character_, 3L, "Tensor { ty: Float32, shape: [2, 3], dimension_symbols: SymbolicDimensions([\"\"]) }",
                "Sequence(Float32)", "Map { key: Int64 }")
  for (text in texts) expect_null(mivela:::parse_type_text(text), info = format(text))
})
