test_that("the module's twelve .Call routines come first, with their argument counts, then the package's own", {
  routines <- getDLLRegisteredRoutines("mivela")
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  names <- vapply(routines$.Call, function(r) r$name, "")
  module <- startsWith(names, "wrap__")
  # The package's own routines are outside the module's name space and come after it.
  expect_identical(module, seq_along(names) <= 12L)
  calls <- routines$.Call[module]
  expect_identical(
    vapply(calls, function(r) r$name, ""),
    c("wrap__get_mivela_metadata", "wrap__make_mivela_wrappers", "wrap__RSession__from_path",
      "wrap__RSession__get_input_info", "wrap__RSession__get_output_info",
      "wrap__RSession__get_providers", "wrap__RSession__get_model_path", "wrap__RSession__run",
      "wrap__TensorInfo__new", "wrap__TensorInfo__get_name", "wrap__TensorInfo__get_shape",
      "wrap__TensorInfo__get_data_type"),
    ignore_attr = TRUE
  )
  expect_identical(unname(vapply(calls, function(r) r$numParameters, 0L)),
                   c(0L, 2L, 1L, 1L, 1L, 1L, 1L, 2L, 3L, 1L, 1L, 1L))
})

test_that("routines are found by name, but unregistered symbols are not", {
  info <- TensorInfo$new("x", 1L, "t")
  expect_identical(.Call("wrap__TensorInfo__get_name", info, PACKAGE = "mivela"), "x")
  expect_error(.Call("R_init_mivela", PACKAGE = "mivela"), "not available")
  expect_error(.Call("wrap__TensorInfo__get_name", PACKAGE = "mivela"), "Incorrect number of arguments")
})
