# The classes of the package's errors: the module's methods raise their routines' texts as
# classed conditions, and ?mivela-errors lists every class the package raises.

test_that("from_path() and run() raise their routines' texts as conditions of the stage's class", {
  skip_without_runtime()
  session <- shipped_session("linear")
  restored <- unserialize(serialize(session, NULL))
  not_a_model <- normalizePath(fixture("not_a_model.onnx"))
  row <- matrix(1, 1, 3)
  # Each failure through the R API, the same call of the routine by name, and the class.
  cases <- list(
    list(quote(RSession$from_path("no_such_model.onnx")),
         quote(.Call(mivela:::wrap__RSession__from_path, "no_such_model.onnx")), "mivela_model_load_error"),
    list(quote(RSession$from_path(not_a_model)),
         quote(.Call(mivela:::wrap__RSession__from_path, not_a_model)), "mivela_model_load_error"),
    list(quote(session$run(list(y = row))),
         quote(.Call(mivela:::wrap__RSession__run, session, list(y = row))), "mivela_input_validation_error"),
    list(quote(session$run(list(x = list(1)))),
         quote(.Call(mivela:::wrap__RSession__run, session, list(x = list(1)))), "mivela_data_conversion_error"),
    list(quote(session$run(list(x = matrix("a", 1, 3)))),
         quote(.Call(mivela:::wrap__RSession__run, session, list(x = matrix("a", 1, 3)))), "mivela_inference_error"),
    list(quote(session$run(list(x = matrix(1, 2, 2)))),
         quote(.Call(mivela:::wrap__RSession__run, session, list(x = matrix(1, 2, 2)))), "mivela_inference_error"),
    list(quote(restored$run(list(x = row))),
         quote(.Call(mivela:::wrap__RSession__run, restored, list(x = row))), "mivela_invalid_handle_error"),
    list(quote(restored$get_input_info()),
         quote(.Call(mivela:::wrap__RSession__get_input_info, restored)), "mivela_invalid_handle_error"),
    list(quote(session$run(1)), quote(.Call(mivela:::wrap__RSession__run, session, 1)), "mivela_native_error"),
    list(quote(TensorInfo$new("x", 1, "t")), quote(.Call(mivela:::wrap__TensorInfo__new, "x", 1, "t")),
         "mivela_native_error")
  )
  withr::with_dir(tempdir(), for (case in cases) {
    label <- deparse(case[[1]])
    classed <- error_of(eval(case[[1]]))
    plain <- error_of(eval(case[[2]]))
    expect_identical(class(plain), c("simpleError", "error", "condition"), label = label)
    expect_identical(class(classed), c(case[[3]], "mivela_error", "error", "condition"), label = label)
    expect_identical(conditionMessage(classed), conditionMessage(plain), label = label)
  })
  # The texts as they were, escapes and all.
  expect_identical(withr::with_dir(tempdir(), conditionMessage(error_of(RSession$from_path("no_such_model.onnx")))),
                   session_error("Model load failed: Failed to load model from no_such_model.onnx: File at `no_such_model.onnx` does not exist"))
  refusal <- conditionMessage(error_of(session$run(list(x = matrix(1, 2, 2)))))
  expect_true(startsWith(refusal, session_error_start("Inference failed: Inference execution failed: ")))
  expect_match(refusal, "\\n index: 1 Got: 2 Expected: 3\\n", fixed = TRUE)
  # The methods still work.
  expect_identical(session$run(list(x = matrix(c(1, 2, 3), 1))), .Call(mivela:::wrap__RSession__run, session, list(x = matrix(c(1, 2, 3), 1))))
})

test_that("?mivela-errors lists every class the package raises, from its R code or its native library", {
  source_dir <- testthat::test_path("..", "..", "R")
  if (!dir.exists(source_dir)) skip("the source tree is not available")
  strings <- unlist(lapply(list.files(source_dir, pattern = "[.]R$", full.names = TRUE), function(file) {
    tokens <- utils::getParseData(parse(file, keep.source = TRUE))
    tokens$text[tokens$token == "STR_CONST"]
  }))
  # The native library names the classes of its routines' failures.
  native <- unlist(lapply(list.files(testthat::test_path("..", "..", "src"), pattern = "[.](cpp|h)$", recursive = TRUE,
                                     full.names = TRUE), readLines))
  strings <- c(strings, unlist(regmatches(native, gregexpr('"mivela_[a-z_]+_error"', native))))
  raised <- unique(grep("^mivela_[a-z_]+_error$", gsub("^[\"']|[\"']$", "", strings), value = TRUE))
  # Enough of them found that the parse is known to see the package's code.
  expect_true(all(c("mivela_record_error", "mivela_option_error", "mivela_download_error") %in% raised))
  page <- paste(as.character(tools::Rd_db("mivela")[["mivela-errors.Rd"]]), collapse = "")
  documented <- unique(regmatches(page, gregexpr("mivela_[a-z_]+_error", page))[[1]])
  expect_identical(setdiff(raised, documented), character(0))
  expect_identical(setdiff(documented, raised), character(0))
})
