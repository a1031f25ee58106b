# run(): the runtime's outputs turned into a named list of plain double vectors.

test_that("float and double outputs come back flat, in row-major order, without attributes", {
  skip_without_runtime()
  # Storage order is the tensor's row-major order: a is the [2, 3] tensor with rows 0 1 2 and
  # 3 4 5, b the one with rows 1 1 1 and 0 0 0, so only the first row of the sum grows.
  cases <- list(
    list("add_mul.onnx", list(a = matrix(0:5, 2), b = matrix(rep(c(1, 0), each = 3), 2)),
         list(sum = c(1, 2, 3, 3, 4, 5), product = c(0, 1, 2, 0, 0, 0))),
    list("double_output.onnx", list(x = c(0.5, -2)), list(y = c(0.5, -2))),
    list("rank0.onnx", list(x = c(1, 2, 3)), list(total = 6)),
    list("identity.onnx", list(x = numeric(0)), list(y = numeric(0)))
  )
  for (case in cases) {
    result <- RSession$from_path(fixture(case[[1]]))$run(case[[2]])
    expect_identical(result, case[[3]], info = case[[1]])
    for (value in result) expect_null(attributes(value))
  }
})

test_that("float values widen exactly, special values included", {
  skip_without_runtime()
  session <- RSession$from_path(fixture("identity.onnx"))
  y <- session$run(list(x = c(0.1, NaN, Inf, -Inf, -0)))$y
  # the float nearest 0.1, exactly as a double; not the double nearest 0.1
  expect_identical(y[1:4], c(0.100000001490116119384765625, NaN, Inf, -Inf))
  expect_identical(1 / y[5], -Inf)
})

test_that("an output that is not a float or double tensor fails the whole call and nothing else", {
  skip_without_runtime()
  cases <- list(
    list("int64_output.onnx", list(x = c(1.5, 2)), "labels"),       # after a float output: no partial result
    list("sequence_output.onnx", list(x = c(1, 2)), "parts"),
    list("map_output.onnx", list(x = matrix(c(1, 2, 3), 1)), "probs")
  )
  for (case in cases) {
    session <- RSession$from_path(fixture(case[[1]]))
    expected <- session_error(sprintf("Data conversion failed: Unsupported output data type for '%s'", case[[3]]))
    expect_identical(error_text(session$run(case[[2]])), expected, info = case[[1]])
    expect_identical(error_text(session$run(case[[2]])), expected, info = paste(case[[1]], "again"))
  }
})

test_that("an optional output holding nothing is refused like any other, and R carries on", {
  skip_without_runtime()
  # The runtime crashes when asked for the type of such a value, so a regression would take the
  # whole process down: run it in a child.
  texts <- in_child(function(model) {
    session <- mivela::RSession$from_path(model)
    attempt <- function() tryCatch(session$run(list(x = c(1, 2))), error = conditionMessage)
    c(attempt(), attempt())
  }, list(model = normalizePath(fixture("empty_optional.onnx"))))
  expect_identical(texts, rep(session_error("Data conversion failed: Unsupported output data type for 'nothing'"), 2))
})

test_that("an optional output that holds a tensor comes back as that tensor", {
  skip_without_runtime()
  session <- RSession$from_path(fixture("optional_output.onnx"))
  expect_identical(session$run(list(x = c(1, 2))), list(y = c(1, 2), maybe = c(1, 2)))
})
