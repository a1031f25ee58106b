# run(): the model run once, with every output requested, and what the runtime refuses.

refused_by_runtime <- function(text) startsWith(text, session_error_start("Inference failed: Inference execution failed: "))

test_that("inputs the model does not accept are refused by the runtime with its own message", {
  skip_without_runtime()
  cases <- list(
    list("int64_input.onnx", list(x = c(1, 2, 3)), "expected: (tensor(int64))"),
    list("fixed_1x3.onnx", list(x = c(1, 2, 3)), "Invalid rank for input: x Got: 1 Expected: 2"),
    list("identity.onnx", list(x = "a"), "expected: (tensor(float))")
  )
  for (case in cases) {
    text <- error_text(RSession$from_path(fixture(case[[1]]))$run(case[[2]]))
    expect_true(refused_by_runtime(text), info = text)
    expect_match(text, case[[3]], fixed = TRUE)
  }
  expect_identical(RSession$from_path(fixture("fixed_1x3.onnx"))$run(list(x = matrix(c(-1, 0, 2), 1))),
                   list(y = c(0, 0, 2)))
})

test_that("every output comes back in model order, whatever the order of the inputs", {
  skip_without_runtime()
  session <- RSession$from_path(fixture("add_mul.onnx"))
  a <- matrix(c(1, 2, 3), 1)
  b <- matrix(c(4, 5, 6), 1)
  expected <- list(sum = c(5, 7, 9), product = c(4, 10, 18))
  expect_identical(session$run(list(a = a, b = b)), expected)
  expect_identical(session$run(list(b = b, a = a)), expected)
})

test_that("a failed run leaves the session as it was", {
  skip_without_runtime()
  session <- RSession$from_path(fixture("identity.onnx"))
  first <- session$run(list(x = c(1, 2)))
  expect_true(refused_by_runtime(error_text(session$run(list(x = "a")))))
  expect_match(error_text(session$run(list(x = TRUE))), "Input must be numeric", fixed = TRUE)
  expect_identical(session$run(list(x = c(1, 2))), first)
})
