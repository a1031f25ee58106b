# model_metadata(): what the model file says about itself.

test_that("every field of the metadata is read, the custom map sorted by key", {
  skip_without_runtime()
  metadata <- model_metadata(onnx_session(fixture("described.onnx")))
  expect_identical(unclass(metadata), list(
    producer_name = "mivela make-fixtures", graph_name = "described_graph",
    graph_description = "The graph's own description.", domain = "org.mivela.tests",
    description = "A model that describes itself.", version = 7,
    custom = c(author = "mivela", labels = "setosa,versicolor,virginica", "\u00e9t\u00e9" = "accented key")))
  expect_identical(format(metadata), c(
    "<model metadata>", "  producer: mivela make-fixtures", "  graph: described_graph",
    "  graph description: The graph's own description.", "  domain: org.mivela.tests",
    "  description: A model that describes itself.", "  version: 7", "  custom:", "    author: mivela",
    "    labels: setosa,versicolor,virginica", "    \u00e9t\u00e9: accented key"))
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
