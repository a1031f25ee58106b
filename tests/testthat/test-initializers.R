# model_initializers() and predict(initializers =): initializers that a run may override.

scaled_model <- function() system.file("extdata", "scaled.onnx", package = "mivela")

test_that("the overridable initializers are listed with their types and dims; models without have none", {
  skip_without_runtime()
  for (session in list(onnx_session(scaled_model()), RSession$from_path(scaled_model()))) {
    table <- model_initializers(session)
    expect_identical(table$name, c("scale", "offset"))
    expect_identical(table$type, c("Float32", "Float32"))
    expect_identical(table$dims, list(numeric(), 3))
  }
  none <- model_initializers(shipped_session("iris_logreg"))
  expect_identical(names(none), c("name", "type", "dims"))
  expect_identical(nrow(none), 0L)
  # They are not inputs: newdata need not give them.
  expect_identical(names(model_inputs(onnx_session(scaled_model()))), "x")
})

test_that("initializers given replace the model's for that call only, converted as inputs are", {
  skip_without_runtime()
  session <- onnx_session(scaled_model())
  x <- matrix(c(1, -2, 3.5, 4, 0, 6), 2)
  offset <- matrix(c(0, 1, 2), 2, 3, byrow = TRUE)
  expect_identical(predict(session, x), x * 2 + offset)
  expect_identical(predict(session, x, initializers = list(scale = 10)), x * 10 + offset)
  expect_identical(predict(session, x, initializers = list(offset = c(5L, 6L, 7L), scale = TRUE)),
                   x + matrix(5:7, 2, 3, byrow = TRUE))
  expect_identical(predict(session, x), x * 2 + offset)
  # Each fixed batch and each chunk gets them too.
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  expect_identical(predict(session, x, chunk_size = 1, initializers = list(scale = -1)), -x + offset)
})

test_that("initializers that do not fit are refused with what the model lets a run override", {
  skip_without_runtime()
  session <- onnx_session(scaled_model())
  x <- matrix(1, 1, 3)
  cases <- list(
    list(list(bias = 1), "mivela_option_error",
         "Option initializers names 'bias', which the model does not let a run override; those it does are 'scale', 'offset'."),
    list(list(scale = 1, scale = 2), "mivela_option_error", "Option initializers names 'scale' more than once."),
    list(list(1), "mivela_option_error", "Option initializers must be NULL or a list named by the initializers the model lets a run override ('scale', 'offset')"),
    list(c(scale = 1), "mivela_option_error", "Option initializers must be NULL or a list named by"),
    list(list(), "mivela_option_error", "Option initializers must be NULL or a list named by"),
    list(list(scale = "a"), "mivela_input_validation_error", "Input 'scale' takes Float32 tensors (numbers); newdata gives character values"),
    list(list(scale = c(1, 2)), "mivela_input_validation_error", "Input 'scale' is Float32 []; newdata gives a vector of length 2."),
    list(list(offset = 1:2), "mivela_input_validation_error", "Input 'offset' is Float32 [3]; newdata gives a vector of length 2."),
    list(list(offset = factor(1:3)), "mivela_input_validation_error", "Input 'offset' takes numbers; newdata gives it a factor")
  )
  for (case in cases) {
    error <- error_of(predict(session, x, initializers = case[[1]]))
    expect_s3_class(error, c(case[[2]], "mivela_error"))
    expect_match(conditionMessage(error), case[[3]], fixed = TRUE, info = case[[3]])
  }
  error <- error_of(predict(shipped_session("iris_logreg"), matrix(1, 1, 4), initializers = list(W = 1)))
  expect_match(conditionMessage(error), "those it does are none.", fixed = TRUE)
})
