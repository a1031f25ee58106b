# The types of inputs and outputs as the native library describes them, as data, and how they
# read when printed.

tensor <- function(element_type, dims, symbols) list(kind = "Tensor", element_type = element_type, dims = dims, symbols = symbols)

test_that("descriptions give element types, dimensions (NA when open) and symbols as data", {
  skip_without_runtime()
  cases <- list(
    list("add_mul", "inputs", "a", tensor("Float32", c(NA, 3), c("batch", "")), "Float32 [batch, 3]"),
    list("rank0", "outputs", "total", tensor("Float32", numeric(), character()), "Float32 []"),
    list("streaming_state", "inputs", "sr", tensor("Int64", numeric(), character()), "Int64 []"),
    # Symbols that need quoting when printed: quote, backslash, tab, non-ASCII.
    list("escaped_dims", "inputs", "x", tensor("Float32", c(NA, NA, NA, NA, 2), c('ba"tch', "back\\slash", "tab\there", "\u00fcn\u00ef", "")),
         'Float32 ["ba\\"tch", "back\\\\slash", "tab\\there", \u00fcn\u00ef, 2]'),
    list("map_output", "outputs", "probs", list(kind = "Sequence", element = list(kind = "Map", key = "Int64", value = "Float32")),
         "Sequence(Map(Int64 -> Float32))"),
    list("optional_output", "outputs", "maybe", list(kind = "Optional", element = tensor("Float32", NA_real_, "n")),
         "Optional(Float32 [n])"),
    list("sequence_input", "inputs", "parts", list(kind = "Sequence", element = tensor("Float32", NA_real_, "n")),
         "Sequence(Float32 [n])"),
    list("map_input", "inputs", "features", list(kind = "Map", key = "String", value = "Float32"), "Map(String -> Float32)")
  )
  for (case in cases) {
    session <- fixture_session(case[[1]])
    infos <- if (case[[2]] == "inputs") model_inputs(session) else model_outputs(session)
    type <- mivela:::call_native(.Call(mivela:::mivela_tensor_type, infos[[case[[3]]]]))
    expect_identical(type, case[[4]], info = case[[1]])
    expect_identical(mivela:::format_type(type), case[[5]], info = case[[1]])
    # The same as the session's own table and the data frame.
    row <- as.data.frame(infos)[names(infos) == case[[3]], ]
    expect_identical(row$type, case[[5]], info = case[[1]])
    expect_identical(row$kind, case[[4]]$kind, info = case[[1]])
  }
})

test_that("a description made in R carries no type as data and shows what it was made with", {
  skip_without_runtime()
  info <- TensorInfo$new("x", c(1L, NA, -5L), 'Tensor { ty: Float32, shape: [2], dimension_symbols: SymbolicDimensions([""]) }')
  expect_null(mivela:::call_native(.Call(mivela:::mivela_tensor_type, info)))
  expect_identical(format(info), '<TensorInfo> x: Tensor { ty: Float32, shape: [2], dimension_symbols: SymbolicDimensions([""]) } [1, NA, -5]')
})

test_that("types read with dimensions as symbols, sizes or ?, and names quoted when they could be misread", {
  cases <- list(
    list(tensor("String", c(NA, 4294967296), c("", "")), "String [?, 4294967296]"),
    list(tensor("Float32", rep(NA_real_, 2), c("a, b]\u0301", "with space")), 'Float32 ["a, b]\u0301", "with space"]'),
    list(list(kind = "Optional", element = list(kind = "Sequence", element = tensor("Bool", 2, ""))), "Optional(Sequence(Bool [2]))")
  )
  for (case in cases) expect_identical(mivela:::format_type(case[[1]]), case[[2]])
})
