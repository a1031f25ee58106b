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

# Whether `code` holds .Call(<one of `routines`>, ...) other than as call_native()'s first argument.
bare_call <- function(code, routines) {
  if (!is.call(code)) return(FALSE)
  if (identical(code[[1L]], as.name(".Call")) && length(code) > 1L && as.character(code[[2L]])[[1L]] %in% routines) return(TRUE)
  parts <- as.list(code)[-1L]
  # call_native(.Call(routine, ...)): the .Call's own arguments may hold calls too.
  if (identical(code[[1L]], as.name("call_native")) && length(parts) && is.call(parts[[1L]])) {
    parts <- c(as.list(parts[[1L]])[-1L], parts[-1L])
  }
  any(vapply(parts, function(part) !missing(part) && bare_call(part, routines), NA))
}

test_that("the package's routines are registered as their table declares them, and only those", {
  table <- mivela:::package_routines()
  registered <- getDLLRegisteredRoutines("mivela")$.Call
  own <- registered[!startsWith(names(registered), "wrap__")]
  expect_identical(names(own), names(table))
  expect_identical(unname(vapply(own, function(r) r$numParameters, 0L)), unname(lengths(table)))
  expect_true(all(startsWith(names(table), "mivela_")))
  expect_identical(table$mivela_predict, c("self", "inputs", "dims", "outputs", "reverse_axes", "na_string", "integer64", "run"))
  # The package's functions call its routines only through call_native(): no bare .Call of one.
  namespace <- asNamespace("mivela")
  bare <- Filter(function(name) {
    f <- get(name, envir = namespace)
    is.function(f) && bare_call(body(f), names(table))
  }, ls(namespace, all.names = TRUE))
  expect_identical(bare, character())
})
