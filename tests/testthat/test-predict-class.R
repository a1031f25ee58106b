# predict(type = "class" / "prob"): classes as a factor and class probabilities as a matrix,
# named by the class labels the model carries or by levels.

# Each classifier fixture with its ZipMap and without, on sessions of both kinds: the same
# factor and the same matrix, with the labels in the model's order.
classifier_labels <- list(linear_int_classifier = c("30", "10", "20"), linear_binary_classifier = c("yes", "no"),
                          tree_text_classifier = c("virginica", "setosa", "Versicolor", "\u00e9t\u00e9"),
                          tree_binary_classifier = c("1", "0"))

test_that("classes and probabilities of converters' classifiers, with and without a ZipMap", {
  skip_without_runtime()
  for (name in names(classifier_labels)) {
    labels <- classifier_labels[[name]]
    reference <- fixture_session(name)
    features <- if (startsWith(name, "tree")) 2 else 4
    set.seed(11)
    X <- matrix(round(rnorm(6 * features), 1), 6, features, dimnames = list(letters[1:6], NULL))
    scored <- predict(reference, X)
    expected_prob <- unname(scored$probabilities[, enc2utf8(labels), drop = FALSE])
    dimnames(expected_prob) <- list(letters[1:6], labels)
    expected_class <- factor(as.character(scored$label), levels = labels)
    names(expected_class) <- letters[1:6]
    for (model in paste0(name, c("", "_nozipmap"))) {
      for (session in list(fixture_session(model), onnx_session(fixture(paste0(model, ".onnx"))))) {
        expect_equal(predict(session, X, type = "prob"), expected_prob, tolerance = 1e-6, label = model)
        expect_identical(predict(session, X, type = "class"), expected_class, label = model)
        named <- predict(session, X, type = "class", levels = paste0("class_", seq_along(labels)))
        expect_identical(as.integer(named), as.integer(expected_class), label = model)
        expect_identical(levels(named), paste0("class_", seq_along(labels)), label = model)
        expect_identical(colnames(predict(session, X, type = "prob", levels = toupper(labels))), toupper(labels))
      }
    }
    # The label is the model's decision: for these, the class of highest probability (the
    # runtime's binary tree decides by its own threshold).
    if (name != "tree_binary_classifier") {
      expect_identical(as.integer(expected_class), max.col(expected_prob, ties.method = "first"), label = name)
    }
  }
})

test_that("iris: a tree with integer labels named by levels, and a softmax regression named by levels", {
  skip_without_runtime()
  species <- levels(iris$Species)
  tree <- onnx_session(system.file("extdata", "iris_tree.onnx", package = "mivela"))
  classes <- predict(tree, iris[1:4], type = "class", levels = species)
  expect_s3_class(classes, "factor")
  expect_identical(levels(classes), species)
  expect_null(names(classes))  # the row numbers name no rows
  expect_identical(names(predict(tree, iris[c(1, 51), 1:4], type = "class")), c("1", "51"))
  expect_gt(mean(classes == iris$Species), 0.95)
  expect_identical(levels(predict(tree, iris[1:2, 1:4], type = "class")), c("0", "1", "2"))
  prob <- predict(tree, iris[c(1, 51, 101), 1:4], type = "prob", levels = species)
  expect_equal(unname(prob), rbind(c(1, 0, 0), c(0, 0.907, 0.093), c(0, 0.022, 0.978)), tolerance = 1e-6)
  expect_identical(dimnames(prob), list(c("1", "51", "101"), species))

  # No labels in the model: its one float matrix output, named by levels.
  logreg <- shipped_session("iris_logreg")
  prob <- predict(logreg, iris[1:4], type = "prob", levels = species)
  expect_equal(unname(prob), iris_probabilities(as.matrix(iris[1:4])), tolerance = 1e-5)
  expect_identical(colnames(prob), species)
  expect_identical(predict(logreg, iris[1:4], type = "class", levels = species),
                   factor(species[max.col(prob, ties.method = "first")], levels = species))
  # Chunks give the same.
  expect_identical(predict(tree, iris[1:4], type = "class", levels = species, chunk_size = 40), classes)
  # No rows.
  expect_identical(predict(tree, as.matrix(iris[0, 1:4]), type = "prob"),
                   matrix(numeric(), 0, 3, dimnames = list(NULL, c("0", "1", "2"))))
  expect_identical(predict(tree, as.matrix(iris[0, 1:4]), type = "class"), factor(character(), levels = c("0", "1", "2")))
})

test_that("what is not a classifier, or levels that do not fit, are refused with classed errors", {
  skip_without_runtime()
  tree <- shipped_session("iris_tree")
  X <- as.matrix(iris[1:3, 1:4])
  cases <- list(
    list(function() predict(shipped_session("iris_logreg"), X, type = "class"), "mivela_classifier_error", "not a classifier"),
    list(function() predict(fixture_session("add_mul"), list(a = 1, b = 2), type = "prob", levels = "a"),
         "mivela_classifier_error", "not a classifier"),
    list(function() predict(tree, X, type = "class", levels = c("a", "b")), "mivela_classifier_error",
         "levels must be 3 distinct texts, one per class of the model ('0', '1', '2')"),
    list(function() predict(tree, X, type = "prob", levels = c("a", "a", "b")), "mivela_classifier_error", "distinct"),
    list(function() predict(tree, X, type = "prob", levels = c("a", NA, "b")), "mivela_classifier_error", "distinct"),
    list(function() predict(tree, X, type = "prob", levels = 1:3), "mivela_classifier_error", "distinct"),
    list(function() predict(tree, X, type = "prob", levels = c("a", "b")), "mivela_classifier_error",
         "one per class of the model ('0', '1', '2'); it is 2 text value(s)."),
    # Without labels in the model, the count is that of its probability output's columns.
    list(function() predict(shipped_session("iris_logreg"), X, type = "prob", levels = 1:3), "mivela_classifier_error",
         "levels must be 3 distinct texts, one per class (a column of output 'probabilities'); it is 3 integer value(s)."),
    list(function() predict(shipped_session("iris_logreg"), X, type = "class", levels = c("a", "a", "b")),
         "mivela_classifier_error", "levels must be 3 distinct texts, one per class (a column of output 'probabilities'); it is 3 text value(s), with 'a' twice."),
    list(function() predict(shipped_session("iris_logreg"), X, type = "prob", levels = c("a", NA, "b")),
         "mivela_classifier_error", "levels must be 3 distinct texts, one per class (a column of output 'probabilities'); it is 3 text value(s), with NA."),
    list(function() predict(tree, X, levels = c("a", "b", "c")), "mivela_classifier_error", 'type = "class" or "prob"'),
    list(function() predict(tree, X, type = "class", outputs = "label"), "mivela_classifier_error", "outputs must be NULL"),
    list(function() predict(tree, X, type = "prob", layout = "storage"), "mivela_classifier_error", 'leave layout as "r"'),
    list(function() predict(tree, X, type = "probability"), "mivela_input_validation_error", "type must be"),
    list(function() predict(tree, X, type = c("class", "prob")), "mivela_input_validation_error", "type must be")
  )
  for (case in cases) {
    error <- error_of(case[[1]]())
    expect_s3_class(error, case[[2]])
    expect_match(conditionMessage(error), case[[3]], fixed = TRUE)
  }
})

test_that("type = \"class\" and \"prob\" keep the call's run settings", {
  skip_without_runtime()
  session <- onnx_session(fixture("linear_int_classifier.onnx"))
  X <- matrix(0.5, 2, 4)
  for (type in c("class", "prob")) {
    expect_error(predict(session, X, type = type, timeout = -1), class = "mivela_option_error")
    expect_error(predict(session, X, type = type, initializers = list(no_such = 1)), class = "mivela_option_error")
  }
  expect_identical(predict(session, X, type = "class", timeout = 5, run_tag = "scoring"), predict(session, X, type = "class"))
})
