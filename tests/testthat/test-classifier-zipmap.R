# Sessions of onnx_session() load a classifier without the ZipMap that only turns its
# probabilities into maps, and build the matrix of the maps from the probability tensor: every
# value, description and error must be what the model with its ZipMap gives (sessions of
# RSession$from_path() keep the ZipMap). The sessions compared have from_path()'s settings, so that
# the runtime computes the same floats on both sides.

zipmap_classifiers <- c("linear_int_classifier", "linear_binary_classifier", "tree_text_classifier",
                        "tree_binary_classifier", "zipmap_not_output")

# Rows for a classifier's input, with row names, some at the trees' thresholds.
classifier_rows <- function(name, rows = 7) {
  features <- if (startsWith(name, "tree")) 2 else 4
  set.seed(rows)
  X <- matrix(round(rnorm(rows * features), 1), rows, features)
  X[1, ] <- 0
  rownames(X) <- paste0("row", seq_len(rows))
  X
}

test_that("a classifier without its ZipMap gives what the model with it gives, for every way of scoring", {
  skip_without_runtime()
  for (name in zipmap_classifiers) {
    path <- fixture(paste0(name, ".onnx"))
    kept <- RSession$from_path(path)
    X <- classifier_rows(name)
    expected <- predict(kept, X)
    dropping <- function(...) onnx_session(path, threads = 1, optimization = "basic", arena = FALSE, ...)
    for (dropped in list(dropping(), dropping(keep_bytes = FALSE), unserialize(serialize(dropping(), NULL)))) {
      expect_identical(predict(dropped, X), expected, label = name)
      expect_identical(predict(dropped, X, layout = "storage"), predict(kept, X, layout = "storage"), label = name)
      expect_identical(predict(dropped, X[0, , drop = FALSE]), predict(kept, X[0, , drop = FALSE]), label = name)
      expect_identical(predict(dropped, X[3, , drop = FALSE]), predict(kept, X[3, , drop = FALSE]), label = name)
      expect_identical(predict(dropped, X, chunk_size = 3), predict(kept, X, chunk_size = 3), label = name)
      expect_identical(predict(dropped, as.data.frame(X)), predict(kept, as.data.frame(X)), label = name)
    }
    if (name != "zipmap_not_output") {
      dropped <- dropping()
      expect_identical(predict(dropped, X, outputs = "probabilities"), expected$probabilities, label = name)
      expect_identical(predict(dropped, X, outputs = c("probabilities", "label")), expected[c("probabilities", "label")],
                       label = name)
    }
  }
})

test_that("a classifier with a fixed batch scores any number of rows without its ZipMap", {
  skip_without_runtime()
  path <- fixture("fixed_batch_classifier.onnx")
  kept <- RSession$from_path(path)
  dropped <- onnx_session(path, threads = 1, optimization = "basic", arena = FALSE)
  X <- classifier_rows("fixed_batch_classifier", rows = 8)  # two batches and one filled up
  expect_identical(predict(dropped, X), predict(kept, X))
  expect_identical(predict(dropped, X, chunk_size = 5), predict(kept, X, chunk_size = 5))
})

test_that("the session describes the model's own outputs, and run() refuses the maps as before", {
  skip_without_runtime()
  for (name in c(zipmap_classifiers, "fixed_batch_classifier")) {
    path <- fixture(paste0(name, ".onnx"))
    kept <- RSession$from_path(path)
    dropped <- onnx_session(path)
    expect_identical(format(model_outputs(dropped)), format(model_outputs(kept)), label = name)
    expect_identical(vapply(dropped$get_output_info(), format, ""), vapply(kept$get_output_info(), format, ""),
                     label = name)
    expect_identical(vapply(dropped$get_output_info(), function(info) info$get_data_type(), ""),
                     vapply(kept$get_output_info(), function(info) info$get_data_type(), ""), label = name)
    outputs_printed <- function(session) {
      lines <- utils::capture.output(print(session))
      lines[seq(which(lines == "  outputs:"), length(lines))]
    }
    expect_identical(outputs_printed(dropped), outputs_printed(kept), label = name)
    X <- classifier_rows(name, rows = 3)
    expect_identical(error_text(dropped$run(list(X = X))), error_text(kept$run(list(X = X))), label = name)
  }
})

test_that("a model whose ZipMap feeds another node is loaded as it is", {
  skip_without_runtime()
  # The runtime refuses this one for what the other node takes: the refusal is the runtime's own.
  error <- error_of(onnx_session(fixture("zipmap_feeds_node.onnx")))
  expect_s3_class(error, "mivela_model_load_error")
  expect_match(conditionMessage(error), "Type 'seq(map(int64,tensor(float)))' of input parameter (probs)", fixed = TRUE)
  # A ZipMap of a graph input keeps its maps too.
  expect_identical(predict(onnx_session(fixture("map_output.onnx")), matrix(c(0.2, 0.3, 0.5), 1)),
                   predict(fixture_session("map_output"), matrix(c(0.2, 0.3, 0.5), 1)))
})
