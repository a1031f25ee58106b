# Values that predict() must keep exact, or tell about: dimensions past what a float holds,
# numbers beyond a narrower float's range, texts R cannot hold, text in another encoding, and a
# run the runtime refuses, which is reported once.

test_that("dimensions above 2^24 are kept exact on every path", {
  skip_without_runtime()
  session <- onnx_session(fixture("identity.onnx"))
  n <- 2^24 + 1
  x <- rep(0.5, n)
  cases <- list(
    plain = function() predict(session, x),
    outputs = function() predict(session, x, outputs = "y"),
    list = function() predict(session, list(x = x)),
    logical = function() predict(session, rep(TRUE, n), outputs = "y")
  )
  for (name in names(cases)) {
    y <- cases[[name]]()
    expect_identical(length(y), as.integer(n), info = name)
    expect_identical(y[[n]], if (name == "logical") 1 else 0.5, info = name)
  }
})

test_that("a finite number beyond a float type's range becomes Inf with a warning naming its place", {
  skip_without_runtime()
  typed <- fixture_session("typed_identity")
  inputs <- list(f64 = matrix(0, 2, 3), f16 = 0, bf16 = 0, i8 = 0L, i16 = 0L, i32 = 0L, i64 = matrix(0, 2, 3),
                 u8 = 0L, u16 = 0L, u32 = 0, u64 = 0, flag = matrix(FALSE, 2, 3), text = matrix("", 2, 3))
  identity <- onnx_session(fixture("identity.onnx"))
  cases <- list(
    list(identity, list(x = c(1, 1e300, -1e300)), "y", "Input 'x' is sent as Float32: element [2] is 1e+300",
         c(1, Inf, -Inf)),
    list(typed, modifyList(inputs, list(f16 = c(1, -70000))), "f16_out",
         "Input 'f16' is sent as Float16: element [2] is -70000", c(1, -Inf)),
    # An integer beyond Float16's largest value (65504).
    list(typed, modifyList(inputs, list(f16 = c(2L, 70000L))), "f16_out", "element [2] is 70000", c(2, Inf)),
    list(typed, modifyList(inputs, list(bf16 = c(1e39, 1))), "bf16_out",
         "Input 'bf16' is sent as Bfloat16: element [1] is 1e+39", c(Inf, 1))
  )
  for (case in cases) {
    warned <- NULL
    value <- withCallingHandlers(predict(case[[1]], case[[2]], outputs = case[[3]]), warning = function(w) {
      warned <<- w
      invokeRestart("muffleWarning")
    })
    expect_s3_class(warned, "mivela_conversion_warning")
    expect_match(conditionMessage(warned), case[[4]], fixed = TRUE)
    expect_identical(value, case[[5]])
  }
  # Infinities and NA given as such, and numbers that round to the largest value, warn of nothing.
  expect_silent(predict(identity, c(Inf, -Inf, NA, 3.4028235e38)))
  expect_silent(predict(typed, modifyList(inputs, list(f16 = c(65504, Inf))), outputs = "f16_out"))
  # options(warn = 2) turns the warning into an error, raised after the call is done.
  withr::with_options(list(warn = 2), expect_error(predict(identity, 1e300), "beyond the type's range"))
  expect_identical(predict(identity, 2), 2)
})

test_that("an input declared without a shape gets the value's own dims on every path, rank 0 only where declared", {
  skip_without_runtime()
  shape_of <- onnx_session(fixture("shape_of_undeclared.onnx"))
  cases <- list(list(5, 1), list(c(1, 2, 3), 3), list(matrix(1:6, 2), c(2, 3)))
  for (case in cases) {
    # The fast path (a plain value), R's checks first (outputs =), and a list named by input.
    expect_identical(predict(shape_of, case[[1]]), case[[2]])
    expect_identical(predict(shape_of, case[[1]], outputs = "dims"), case[[2]])
    expect_identical(predict(shape_of, list(x = case[[1]])), case[[2]])
  }
  # no_shape: y = x * scale, x without a shape and scale declared of rank 0.
  no_shape <- onnx_session(fixture("no_shape.onnx"))
  expect_identical(predict(no_shape, list(x = c(1, 2, 3), scale = 2)), c(2, 4, 6))
  error <- error_of(predict(no_shape, list(x = 1, scale = c(1, 2))))
  expect_s3_class(error, "mivela_input_validation_error")
  expect_match(conditionMessage(error), "scale", fixed = TRUE)
})

test_that("a text output holding a NUL is a classed error naming the output", {
  skip_without_runtime()
  session <- onnx_session(fixture("string_with_nul.onnx"))
  error <- error_of(predict(session, 1))
  expect_s3_class(error, "mivela_data_conversion_error")
  expect_match(conditionMessage(error), "Output 'texts' element [2] is a text with a NUL byte", fixed = TRUE)
  expect_identical(predict(session, 1, outputs = "y"), 1)
})

test_that("na_string in another encoding arrives as its text", {
  skip_without_runtime()
  session <- fixture_session("accented_text")
  latin1 <- iconv("\u00e9mile", "UTF-8", "latin1")
  expect_identical(Encoding(latin1), "latin1")
  expect_identical(predict(session, NA_character_, na_string = latin1), 1)
})

test_that("a run the runtime refuses is made once, not retried by the full path", {
  skip_without_runtime()
  # rows_of_3 reshapes x [n] into rows of 3: four values fit the declared shape and fail the run.
  counted <- in_child(function(model) {
    library(mivela)
    session <- onnx_session(model)
    calls <- 0L
    trace("native_predict", function() calls <<- calls + 1L, where = asNamespace("mivela"), print = FALSE)
    error <- tryCatch(predict(session, c(1, 2, 3, 4)), error = identity)
    list(class = class(error), full_path_calls = calls, after = predict(session, c(1, 2, 3)))
  }, list(normalizePath(fixture("rows_of_3.onnx"))))
  expect_true("mivela_inference_error" %in% counted$class)
  expect_identical(counted$full_path_calls, 0L)
  expect_identical(counted$after, matrix(c(1, 2, 3), 1))
})
