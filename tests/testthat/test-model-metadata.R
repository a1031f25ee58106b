# model_metadata(): what the model file says about itself.

test_that("every field of the metadata is read, the custom map sorted by key", {
  skip_without_runtime()
  metadata <- model_metadata(onnx_session(fixture("described.onnx")))
  expect_identical(unclass(metadata), list(
    producer_name = "mivela make-fixtures", graph_name = "described_graph",
    graph_description = "The graph's own description.", domain = "org.mivela.tests",
    description = "A model that describes itself.", version = 7,
    custom = c(author = "mivela", labels = "setosa,versicolor,virginica", "\u00e9t\u00e9" = "accented key"),
    ir_version = 8, opset_import = c(ai.onnx = 17), producer_version = ""))
  expect_identical(format(metadata), c(
    "<model metadata>", "  producer: mivela make-fixtures", "  graph: described_graph",
    "  graph description: The graph's own description.", "  domain: org.mivela.tests",
    "  description: A model that describes itself.", "  IR version: 8", "  opsets: ai.onnx 17", "  version: 7",
    "  custom:", "    author: mivela", "    labels: setosa,versicolor,virginica", "    \u00e9t\u00e9: accented key"))
  expect_output(expect_identical(print(metadata), metadata), "<model metadata>")
})

test_that("a model that states little has empty texts, no version and an empty map, for every kind of session", {
  skip_without_runtime()
  for (session in list(fixture_session("identity"), onnx_session(fixture("identity.onnx")))) {
    metadata <- model_metadata(session)
    expect_identical(metadata$domain, "")
    expect_identical(metadata$version, NA_real_)
    expect_identical(metadata$custom, stats::setNames(character(), character()))
    expect_identical(format(metadata)[(length(format(metadata)) - 1):length(format(metadata))],
                     c("  version: none", "  custom: none"))
  }
})

test_that("the IR version, operator sets and producer version come from the model's own bytes, for every kind of session", {
  skip_without_runtime()
  path <- fixture("versioned.onnx")
  copy <- tempfile(fileext = ".onnx")
  file.copy(path, copy)
  sessions <- list(RSession$from_path(path), onnx_session(path), onnx_session(readBin(path, "raw", file.size(path))),
                   onnx_session(copy, keep_bytes = FALSE))
  for (session in sessions) {
    metadata <- model_metadata(session)
    expect_identical(metadata[c("ir_version", "opset_import", "producer_version")],
                     list(ir_version = 7, opset_import = c(ai.onnx = 13, ai.onnx.ml = 2, org.mivela.none = 1),
                          producer_version = "1.2.3"))
    expect_true(all(c("  producer version: 1.2.3", "  IR version: 7", "  opsets: ai.onnx 13, ai.onnx.ml 2, org.mivela.none 1")
                    %in% format(metadata)))
  }
  # A session that keeps no bytes, whose file is gone, has what the runtime told.
  unlink(copy)
  metadata <- model_metadata(sessions[[4]])
  expect_identical(metadata$producer_name, "mivela make-fixtures")
  expect_identical(metadata[c("ir_version", "opset_import", "producer_version")],
                   list(ir_version = NA_real_, opset_import = stats::setNames(numeric(), character()), producer_version = NA_character_))
  expect_false(any(grepl("IR version|opsets|producer version", format(metadata))))
})
