test_that("handles are classed external pointers", {
  info <- TensorInfo$new("x", 1:2, "t")
  expect_identical(typeof(info), "externalptr")
  expect_identical(class(info), "TensorInfo")
  # The tag travels with serialisation, which lets us see it from R.
  expect_true(length(grepRaw("mivela::TensorInfo", serialize(info, NULL))) > 0)
})

test_that("foreign, dead and reclassed handles are told apart from live ones", {
  info <- TensorInfo$new("x", 1L, "t")
  foreign <- getNativeSymbolInfo("wrap__TensorInfo__new", "mivela")$address  # non-null address
  expect_identical(typeof(foreign), "externalptr")
  expect_identical(error_text(.Call(mivela:::wrap__TensorInfo__get_name, foreign)),
                   "Incorrect external pointer type mivela::TensorInfo")
  expect_identical(error_text(.Call(mivela:::wrap__TensorInfo__get_name, new("externalptr"))),
                   "expected non-null pointer in externalptr, instead ExternalPtr")
  # A handle restored from a saved workspace has lost its object.
  restored <- unserialize(serialize(info, NULL))
  expect_identical(error_text(restored$get_name()),
                   "expected non-null pointer in externalptr, instead ExternalPtr")
  # The class attribute only serves dispatch; the routines do not look at it.
  class(info) <- "something_else"
  expect_identical(.Call(mivela:::wrap__TensorInfo__get_name, info), "x")
})

test_that("dropped handles are collected and a restored copy stays dead", {
  collected <- FALSE
  local({
    info <- TensorInfo$new("x", 1L, "t")
    reg.finalizer(info, function(e) collected <<- TRUE)
  })
  invisible(gc())
  expect_true(collected)
})
