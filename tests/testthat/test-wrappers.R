generated <- function(use_symbols, package = "mivela") {
  .Call(mivela:::wrap__make_mivela_wrappers, use_symbols, package)
}

test_that("the package's R code is exactly the generated source", {
  committed <- testthat::test_path("..", "..", "R", "wrappers.R")
  if (!file.exists(committed)) skip("the source tree is not available")
  expect_identical(readChar(committed, file.size(committed), useBytes = TRUE), generated(TRUE))
})

test_that("with symbols, the source is the 36 lines of the module", {
  call_line <- function(cls, method, formals, args) {
    sprintf("%s$%s <- function(%s) .Call(wrap__%s__%s%s)", cls, method, formals, cls, method, args)
  }
  accessors <- function(cls) {
    c("#' @export",
      sprintf("`$.%s` <- function (self, name) { func <- %s[[name]]; environment(func) <- environment(); func }", cls, cls),
      "", "#' @export", sprintf("`[[.%s` <- `$.%s`", cls, cls), "")
  }
  expected <- c(
    "RSession <- new.env(parent = emptyenv())", "",
    call_line("RSession", "from_path", "path", ", path"), "",
    call_line("RSession", "get_input_info", "", ", self"), "",
    call_line("RSession", "get_output_info", "", ", self"), "",
    call_line("RSession", "get_providers", "", ", self"), "",
    call_line("RSession", "get_model_path", "", ", self"), "",
    call_line("RSession", "run", "inputs", ", self, inputs"), "",
    accessors("RSession"),
    "TensorInfo <- new.env(parent = emptyenv())", "",
    call_line("TensorInfo", "new", "name, shape, data_type", ", name, shape, data_type"), "",
    call_line("TensorInfo", "get_name", "", ", self"), "",
    call_line("TensorInfo", "get_shape", "", ", self"), "",
    call_line("TensorInfo", "get_data_type", "", ", self"), "",
    accessors("TensorInfo")
  )
  expect_length(expected, 36)
  expect_identical(generated(TRUE), paste0(paste(expected, collapse = "\n"), "\n"))
  expect_false(grepl("PACKAGE", generated(TRUE)))
})

test_that("without symbols, every call names its routine by text and the package once", {
  text <- generated(FALSE)
  calls <- regmatches(text, gregexpr("\\.Call\\([^\n]*", text))[[1]]
  expect_length(calls, 10)
  expect_true(all(startsWith(calls, ".Call(\"wrap__")))
  expect_true(all(lengths(regmatches(calls, gregexpr(", PACKAGE = \"mivela\")", calls, fixed = TRUE))) == 1))
  expect_true(grepl('RSession$run <- function(inputs) .Call("wrap__RSession__run", self, inputs, PACKAGE = "mivela")',
                    text, fixed = TRUE))
  expect_true(grepl('PACKAGE = "a"b"', generated(FALSE, 'a"b'), fixed = TRUE))
})

test_that("sourced wrapper text reaches the routines with self bound", {
  env <- new.env()
  eval(parse(text = generated(FALSE)), envir = env)
  info <- env$TensorInfo$new("x", 3:4, "t")
  # Dispatch goes to the package's own accessors; the class environments are new ones.
  accessor <- get("$.TensorInfo", envir = env)
  expect_identical(accessor(info, "get_shape")(), 3:4)
  expect_identical(info[["get_data_type"]](), "t")
})

test_that("sourced wrapper text reaches every session routine with self bound", {
  skip_without_runtime()
  env <- new.env()
  eval(parse(text = generated(FALSE)), envir = env)
  session <- env$RSession$from_path(fixture("add_mul.onnx"))
  method <- function(name) get("$.RSession", envir = env)(session, name)
  expect_length(method("get_input_info")(), 2)
  expect_length(method("get_output_info")(), 2)
  expect_identical(method("get_providers")(), "CPU")
  expect_identical(method("get_model_path")(), fixture("add_mul.onnx"))
  row <- matrix(c(1, 2, 3), nrow = 1)
  expect_identical(method("run")(list(a = row, b = row)), list(sum = c(2, 4, 6), product = c(1, 4, 9)))
})
