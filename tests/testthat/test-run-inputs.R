# run(): the input list checked against the model and turned into tensors.

# R refuses to give three values a 2x2 dim, but unserialize takes an object as it was written.
three_values_with_dim_2x2 <- function() {
  bytes <- serialize(structure(c(11L, 12L, 13L, 14L), dim = c(2L, 2L)), NULL, xdr = TRUE, version = 2)
  four <- as.raw(c(0, 0, 0, 4, 0, 0, 0, 11, 0, 0, 0, 12, 0, 0, 0, 13, 0, 0, 0, 14))
  three <- as.raw(c(0, 0, 0, 3, 0, 0, 0, 11, 0, 0, 0, 12, 0, 0, 0, 13))
  at <- grepRaw(four, bytes, fixed = TRUE)
  unserialize(c(bytes[seq_len(at - 1)], three, bytes[-seq_len(at - 1 + length(four))]))
}

test_that("the session, the list and its names are checked first, in order", {
  skip_without_runtime()
  m <- matrix(1, 1, 3)
  cases <- list(
    list("no_inputs.onnx", list(x = 1), "Session has no input tensors defined"),
    list("identity.onnx", NULL, "No input data provided"),
    list("identity.onnx", list(), "No input data provided"),
    list("identity.onnx", list(1, 2), "Input data must be a named list"),
    list("add_mul.onnx", list(a = m), "Required input 'b' not provided"),
    # missing model inputs are reported before unknown names
    list("add_mul.onnx", list(z = m, a = m), "Required input 'b' not provided"),
    list("identity.onnx", list(x = 1, z = 2), "Unexpected input 'z' provided"),
    list("identity.onnx", list(x = 1, 2), "Unexpected input '' provided"),
    list("identity.onnx", setNames(list(1, 2), c("x", NA)), "Unexpected input 'NA' provided"),
    # names are checked before any element is read
    list("identity.onnx", list(x = TRUE, z = 2), "Unexpected input 'z' provided")
  )
  for (case in cases) {
    session <- RSession$from_path(fixture(case[[1]]))
    expect_identical(error_text(session$run(case[[2]])), session_error(paste0("Input validation failed: ", case[[3]])),
                     info = paste(case[[1]], deparse(case[[2]])))
  }
  session <- RSession$from_path(fixture("identity.onnx"))
  expect_identical(error_text(session$run(c(x = 1))), "Expected List got Doubles")
})

test_that("elements that are neither numbers nor texts, or do not fit their dims, are refused", {
  skip_without_runtime()
  session <- RSession$from_path(fixture("identity.onnx"))
  not_numeric <- "Input must be numeric (integer or real)"
  cases <- list(
    list(TRUE, not_numeric),
    list(1i, not_numeric),
    list(as.raw(1), not_numeric),
    list(list(1), not_numeric),
    list(NULL, not_numeric),
    list(three_values_with_dim_2x2(), "Data length 3 doesn't match expected shape [2, 2] (expected 4 elements)"),
    list(array(numeric(0), c(0L, .Machine$integer.max, .Machine$integer.max, .Machine$integer.max)),
         "Failed to create ndarray: ShapeError/Overflow: arithmetic overflow")
  )
  for (case in cases) {
    expect_identical(error_text(session$run(list(x = case[[1]]))),
                     session_error(paste0("Data conversion failed: ", case[[2]])), info = deparse(case[[1]]))
  }
})

# S3 dispatch finds `[[` methods from the global environment, where run() evaluates its fetches.
with_global_method <- function(name, method, code) {
  assign(name, method, envir = globalenv())
  on.exit(rm(list = name, envir = globalenv()))
  force(code)
}

test_that("elements are read with the `[[` that R code would use, and its errors name the position", {
  skip_without_runtime()
  session <- RSession$from_path(fixture("add_mul.onnx"))
  m <- matrix(1, 1, 3)
  guarded_subset <- function(x, i) if (i >= attr(x, "from")) stop("guarded") else .subset2(x, i)
  with_global_method("[[.mivela_guarded", guarded_subset, for (from in 1:2) {
    guarded <- structure(list(a = m, b = m), class = "mivela_guarded", from = from)
    # The caught error is not printed as well: the call's own error text reports it.
    printed <- capture.output(text <- error_text(session$run(guarded)), type = "message")
    expect_identical(printed, character(0))
    expect_identical(text, session_error(sprintf(
      "Data conversion failed: Failed to access input at index %d: %s", from,
      mivela:::evaluation_error_text(sprintf("`[[`(<List of length 2>, %d)", from)))))
  })
  # A plain list is read with base's `[[` unless the global environment has one of its own.
  doubled <- function(x, i) 2 * .subset2(x, i)
  expect_identical(with_global_method("[[", doubled, session$run(list(a = m, b = m))), session$run(list(a = 2 * m, b = 2 * m)))
  # A data frame is a named list of columns, fetched through its own `[[` method.
  mixed <- RSession$from_path(fixture("mixed_inputs.onnx"))
  frame <- data.frame(words = c("a", "zz", "b"), x = c(1, 2, 3))
  expect_identical(mixed$run(frame), list(y = c(2, 4, 6), codes = c(1, -1, 2)))
})

test_that("numbers become 32-bit floats: nearest value, NA as NaN, integers and factor codes exactly", {
  skip_without_runtime()
  session <- RSession$from_path(fixture("identity.onnx"))
  cases <- list(
    list(c(1.5, NA, NaN, 1e300, -1e300, Inf), c(1.5, NaN, NaN, Inf, -Inf, Inf)),
    # round to nearest, ties to even: 2^24 + 1 and 2^24 + 3 lie halfway between floats
    list(c(16777217, 16777219, -16777217), c(16777216, 16777220, -16777216)),
    list(c(16777217L, NA_integer_, .Machine$integer.max), c(16777216, -2147483648, 2147483648)),
    list(factor(c("x", "y", "x")), c(1, 2, 1)),
    list(7, 7),
    list(numeric(0), numeric(0)),
    list(1:3, c(1, 2, 3))
  )
  for (case in cases) {
    expect_identical(session$run(list(x = case[[1]]))$y, case[[2]], info = deparse(case[[1]]))
  }
})

test_that("a matrix arrives with R's dims, its storage order read as row-major", {
  skip_without_runtime()
  session <- RSession$from_path(fixture("add_mul.onnx"))
  a <- matrix(1:6, nrow = 2)  # [2, 3]: the tensor's first row holds 1, 2, 3, not R's first row 1, 3, 5
  result <- session$run(list(a = a, b = a))
  expect_identical(result, list(sum = 2 * as.double(1:6), product = as.double((1:6)^2)))
  expect_identical(matrix(result$sum, nrow = 2, byrow = TRUE), rbind(c(2, 4, 6), c(8, 10, 12)))
  # dims are not swapped: a 3x2 matrix is a [3, 2] tensor, which a [batch, 3] input refuses
  tall <- matrix(1:6, ncol = 2)
  refusal <- error_text(session$run(list(a = tall, b = tall)))
  expect_true(startsWith(refusal, session_error_start("Inference failed: Inference execution failed: ")))
  expect_match(refusal, "index: 1 Got: 2 Expected: 3", fixed = TRUE)
})

test_that("character elements become one-dimensional string tensors", {
  skip_without_runtime()
  session <- RSession$from_path(fixture("string_input.onnx"))
  # the model codes a=1, b=2, "NA"=3, ""=4, anything else -1
  cases <- list(
    list(c("a", NA, "", "zz", "b", "NA"), c(1, 3, 4, -1, 2, 3)),
    list(matrix(c("a", "b", "zz", ""), 2), c(1, 2, -1, 4)),
    list(character(0), numeric(0)),
    list(as.character(1:3), c(-1, -1, -1))
  )
  for (case in cases) {
    expect_identical(session$run(list(words = case[[1]]))$codes, case[[2]], info = deparse(case[[1]]))
  }
})

test_that("strings and names held in Latin-1 reach the model as UTF-8; bytes-marked ones as stored", {
  skip_without_runtime()
  session <- RSession$from_path(fixture("accented_text.onnx"))
  latin1 <- function(text) iconv(text, "UTF-8", "latin1")
  as_bytes <- function(text) `Encoding<-`(text, "bytes")
  name <- "pr\u00e9nom"
  emile <- "\u00e9mile"
  # the model codes "émile" 1, "zoé" 2, anything else -1
  cases <- list(
    list(name, c(emile, latin1(emile), latin1("zo\u00e9"), NA), c(1, 1, 2, -1)),
    list(latin1(name), c(latin1(emile), emile), c(1, 1)),
    # bytes are bytes: the Latin-1 ones are not the UTF-8 key, the UTF-8 ones are
    list(name, c(as_bytes(latin1(emile)), as_bytes(emile)), c(-1, 1))
  )
  # unmarked strings are in the native encoding, which here may be UTF-8 already
  native <- "\xc3\xa9mile"
  if (l10n_info()[["UTF-8"]]) cases <- c(cases, list(list(name, native, 1)))
  for (case in cases) {
    expect_identical(session$run(setNames(list(case[[2]]), case[[1]]))$code, case[[3]],
                     info = paste(Encoding(case[[1]]), Encoding(case[[2]]), collapse = " "))
  }
  # a name no model input has is shown in UTF-8; one marked as bytes is not translated to match
  refusals <- list(
    list(list(1, 2), c(name, latin1("zo\u00e9")), "Unexpected input 'zo\u00e9' provided"),
    list(list(1), as_bytes(latin1(name)), "Required input 'pr\u00e9nom' not provided")
  )
  for (case in refusals) {
    expect_identical(error_text(session$run(setNames(case[[1]], case[[2]]))),
                     session_error(paste0("Input validation failed: ", case[[3]])), info = case[[3]])
  }
})

test_that("a repeated name takes its last element, and a text element beats a number", {
  skip_without_runtime()
  identity <- RSession$from_path(fixture("identity.onnx"))
  expect_identical(identity$run(list(x = 1, x = c(2, 3)))$y, c(2, 3))
  strings <- RSession$from_path(fixture("string_input.onnx"))
  expect_identical(strings$run(list(words = 5, words = "b"))$codes, 2)
  expect_identical(strings$run(list(words = "b", words = 5))$codes, 2)
})
