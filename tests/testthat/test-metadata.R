test_that("the module describes itself", {
  meta <- .Call(mivela:::wrap__get_mivela_metadata)
  expect_identical(names(meta), c("name", "functions", "impls"))
  expect_identical(meta$name, "mivela")

  functions <- meta$functions
  expect_length(functions, 2)
  expect_null(names(functions))
  expect_identical(vapply(functions, `[[`, "", "c_name"),
                   c("wrap__get_mivela_metadata", "wrap__make_mivela_wrappers"))
  for (f in functions) {
    expect_identical(names(f), c("doc", "native_name", "mod_name", "r_name", "c_name", "args",
                                 "return_type", "hidden", "invisible"))
    expect_true(f$hidden)
    expect_identical(f$invisible, NA)
  }
  expect_identical(functions[[1]]$args, list())
  expect_identical(functions[[1]]$doc, "Metadata access function.")
  expect_identical(functions[[2]]$doc, "Wrapper generator.")

  impls <- meta$impls
  expect_identical(vapply(impls, `[[`, "", "name"), c("RSession", "TensorInfo"))
  expect_identical(vapply(impls, `[[`, "", "doc"), c("", ""))
  expect_identical(lengths(lapply(impls, `[[`, "methods")), c(6L, 4L))
  methods <- setNames(impls[[1]]$methods, vapply(impls[[1]]$methods, `[[`, "", "r_name"))
  arg_names <- function(m) vapply(m$args, `[[`, "", "name")
  expect_identical(arg_names(methods$get_input_info), "self")
  expect_identical(arg_names(methods$run), c("self", "inputs"))
  expect_identical(arg_names(methods$from_path), "path")
  expect_identical(methods$get_input_info$args[[1]]$arg_type, "RSession")
  expect_identical(names(methods$run$args[[1]]), c("name", "arg_type"))
  expect_false(methods$run$hidden)

  expect_identical(.Call(mivela:::wrap__get_mivela_metadata), meta)
})
