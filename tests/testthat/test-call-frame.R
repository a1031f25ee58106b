# Argument conversion errors and how failures reach R.

test_that("argument conversions fail with their fixed texts", {
  info <- TensorInfo$new("x", 1L, "t")
  cases <- list(
    list(quote(RSession$from_path(NA)), "Must not be NA."),
    list(quote(RSession$from_path(NA_character_)), "Must not be NA."),
    list(quote(RSession$from_path(character())), "Expected non zero length"),
    list(quote(RSession$from_path(NULL)), "Expected non zero length"),
    list(quote(RSession$from_path(c("a", "b"))), "Expected Scalar, got Strings"),
    list(quote(RSession$from_path(1)), "Expected Strings got Doubles"),
    list(quote(RSession$from_path(NaN)), "Expected Strings got Doubles"),
    list(quote(RSession$from_path(list("a"))), "Expected Strings got List"),
    list(quote(RSession$from_path(1:2)), "Expected Scalar, got Integers"),
    list(quote(TensorInfo$new("x", c(1, 2), "t")), "Expected Integers got Doubles"),
    list(quote(TensorInfo$new("x", NULL, "t")), "Expected Integers got Null"),
    list(quote(TensorInfo$new("x", 1L, NA)), "Must not be NA."),
    list(quote(.Call(mivela:::wrap__TensorInfo__get_name, "x")), "Expected ExternalPtr got Strings"),
    list(quote(.Call(mivela:::wrap__TensorInfo__get_name, sum)), "Expected ExternalPtr got Builtin"),
    list(quote(.Call(mivela:::wrap__RSession__get_model_path, info)),
         "Incorrect external pointer type mivela::RSession"),
    # `self` is converted first: its error wins over the bad `inputs`.
    list(quote(.Call(mivela:::wrap__RSession__run, info, 1L)),
         "Incorrect external pointer type mivela::RSession"),
    list(quote(.Call(mivela:::wrap__make_mivela_wrappers, NA, "mivela")), "Must not be NA."),
    list(quote(.Call(mivela:::wrap__make_mivela_wrappers, 1, "mivela")), "Expected Logicals got Doubles"),
    list(quote(.Call(mivela:::wrap__make_mivela_wrappers, logical(), "mivela")), "Expected non zero length"),
    list(quote(.Call(mivela:::wrap__make_mivela_wrappers, c(TRUE, FALSE), "mivela")),
         "Expected Scalar, got Logicals"),
    list(quote(.Call(mivela:::wrap__make_mivela_wrappers, TRUE, NA_character_)), "Must not be NA.")
  )
  for (case in cases) {
    expect_identical(error_text(eval(case[[1]])), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("text arguments accept symbols and keep R's bytes", {
  info <- .Call(mivela:::wrap__TensorInfo__new, as.name("sym"), integer(), "")
  expect_identical(info$get_name(), "sym")
  expect_identical(info$get_data_type(), "")
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  expect_identical(charToRaw(TensorInfo$new(latin1, 1L, "t")$get_name()), charToRaw(latin1))
})

test_that("R type names cover R's types", {
  env <- new.env()
  cases <- list(
    list(env, "Environment"), list(quote(f(x)), "Language"), list(function() 1, "Function"),
    list(TRUE, "Logicals"), list(1i, "Complexes"), list(as.raw(1), "Raw"),
    list(expression(1), "Expressions"), list(pairlist(a = 1), "Pairlist"),
    list(data.frame(a = 1), "List")
  )
  for (case in cases) {
    expect_identical(error_text(.Call(mivela:::wrap__TensorInfo__new, "x", case[[1]], "t")),
                     paste0("Expected Integers got ", case[[2]]), info = case[[2]])
  }
})

test_that("failed calls release what they registered", {
  # An argument of a failed call must become collectable: the R finalizer of an environment
  # passed as `inputs` runs at the next collection only if nothing holds it.
  info <- TensorInfo$new("x", 1L, "t")
  collected <- 0L
  for (i in 1:50) {
    local({
      env <- new.env()
      reg.finalizer(env, function(e) collected <<- collected + 1L)
      try(.Call(mivela:::wrap__TensorInfo__new, "x", env, "t"), silent = TRUE)
    })
  }
  invisible(gc())
  expect_identical(collected, 50L)
})
