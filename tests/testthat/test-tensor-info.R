# TensorInfo built in R: values are kept exactly as given, nothing is validated.

test_that("new keeps name, shape and data type as given", {
  cases <- list(
    list(name = "", shape = integer(), data_type = ""),
    list(name = "x", shape = c(1L, NA, -5L), data_type = "NotAType"),
    list(name = "\u00fcn\u00ef", shape = c(.Machine$integer.max, -.Machine$integer.max), data_type = "Float32"),
    # A factor is an integer vector underneath: its codes become the shape.
    list(name = "f", shape = factor(c("b", "a", "b")), data_type = "Int64")
  )
  for (case in cases) {
    info <- TensorInfo$new(case$name, case$shape, case$data_type)
    expect_identical(info$get_name(), case$name)
    expect_identical(info$get_shape(), as.vector(unclass(case$shape)))
    expect_identical(info$get_data_type(), case$data_type)
  }
})

test_that("new refuses a shape of doubles, even whole-numbered ones", {
  expect_identical(error_text(TensorInfo$new("x", c(1, 3), "Float32")), "Expected Integers got Doubles")
})
