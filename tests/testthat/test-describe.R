# Descriptions of a model's inputs and outputs as tables: as.data.frame() and summary().

test_that("as.data.frame() gives one row per tensor with its kind, element type, dims and symbols", {
  skip_without_runtime()
  tree <- shipped_session("iris_tree")
  inputs <- as.data.frame(model_inputs(tree))
  expect_identical(inputs$name, "X")
  expect_identical(inputs$kind, "Tensor")
  expect_identical(inputs$element_type, "Float32")
  expect_identical(inputs$dims, list(c(NA, 4)))
  expect_identical(inputs$symbols, list(c("", "")))
  expect_identical(inputs$type, "Float32 [?, 4]")
  expect_identical(inputs$takes, "numbers (double, integer, logical)")

  outputs <- as.data.frame(model_outputs(tree))
  expect_identical(outputs$name, c("label", "probabilities"))
  expect_identical(outputs$kind, c("Tensor", "Sequence"))
  expect_identical(outputs$element_type, c("Int64", NA))
  expect_identical(outputs$dims, list(NA_real_, numeric()))
  expect_identical(outputs$type, c("Int64 [?]", "Sequence(Map(Int64 -> Float32))"))
  expect_false("takes" %in% names(outputs))

  state <- as.data.frame(model_inputs(fixture_session("streaming_state")))
  expect_identical(state$dims, list(c(1, NA), c(2, 1, 4), numeric()))
  expect_identical(state$symbols[[1]], c("", "samples"))
  expect_identical(state$takes[[3]], "whole numbers (integer, double, logical, raw, integer64)")
})

test_that("summary() of a session prints the tables of inputs and outputs", {
  skip_without_runtime()
  session <- fixture_session("tabular_columns")
  described <- summary(session)
  expect_s3_class(described, "summary.RSession")
  expect_identical(described$inputs, as.data.frame(model_inputs(session)))
  expect_identical(format(described), c(
    paste("<RSession summary>", normalizePath(fixture("tabular_columns.onnx"))),
    "providers: CPU",
    "inputs:",
    "  name          type            takes",
    "  sepal_length  Float32 [?, 1]  numbers (double, integer, logical)",
    "  sepal_width   Float64 [?, 1]  numbers (double, integer, logical)",
    "  species       String [?, 1]   text (character, factor)",
    "outputs:",
    "  name   type",
    "  score  Float64 [?, 1]"))
  expect_output(expect_invisible(print(described)), "  species       String [?, 1]   text (character, factor)", fixed = TRUE)
  expect_identical(format(summary(fixture_session("no_inputs")))[3:4], c("inputs:", "  none"))
})
