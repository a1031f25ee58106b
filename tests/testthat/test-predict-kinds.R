# predict() with the kinds of outputs models come with: a classifier's Int64 label and its
# probabilities as a sequence of maps, sequences of tensors, optionals; and choosing outputs.

# The tree of tools/make-fixtures.py (iris_tree), worked out in R.
tree_probabilities <- function(X) {
  leaf <- ifelse(X[, 3] <= 2.45, 1, ifelse(X[, 4] <= 1.75, 2, 3))
  weights <- rbind(c(1, 0, 0), c(0, 0.907, 0.093), c(0, 0.022, 0.978))
  weights[leaf, , drop = FALSE]
}

test_that("a tree classifier gives its labels and one row of class probabilities per row", {
  skip_without_runtime()
  tree <- shipped_session("iris_tree")
  X <- as.matrix(iris[, 1:4])
  scored <- predict(tree, X)
  expected <- tree_probabilities(X)
  expect_identical(names(scored), c("label", "probabilities"))
  expect_identical(unname(scored$label), max.col(expected) - 1)   # Int64 labels as doubles
  expect_identical(dimnames(scored$probabilities), list(NULL, c("0", "1", "2")))
  expect_equal(unname(scored$probabilities), expected, tolerance = 1e-6)
  expect_gt(mean(scored$label == as.integer(iris$Species) - 1), 0.95)

  # Row names go to both outputs; a data frame is taken as data.matrix() takes it.
  rows <- predict(tree, iris[c(1, 51, 120), 1:4])
  expect_identical(names(rows$label), c("1", "51", "120"))
  expect_identical(rownames(rows$probabilities), c("1", "51", "120"))
  # No rows in, none out.
  expect_identical(predict(tree, X[0, ]), list(label = numeric(), probabilities = matrix(numeric(), 0, 0)))
})

test_that("the outputs asked for come back alone, in the order asked for", {
  skip_without_runtime()
  tree <- shipped_session("iris_tree")
  X <- as.matrix(iris[c(1, 51, 101), 1:4])
  both <- predict(tree, X)
  expect_identical(predict(tree, X, outputs = "probabilities"), both$probabilities)
  expect_identical(predict(tree, X, outputs = c("probabilities", "label")), both[c("probabilities", "label")])
  expect_identical(predict(tree, X, outputs = "label", simplify = FALSE), both["label"])

  # An output that cannot come back (an Int64 beyond 2^53) does not stop the one asked for.
  session <- fixture_session("int64_output")
  expect_s3_class(error_of(predict(session, 2^60)), "mivela_data_conversion_error")
  expect_identical(predict(session, c(2^60, 1.5), outputs = "scores"), c(2^60, 1.5))

  cases <- list(
    list("nope", "The model has no output(s) 'nope'; its outputs are 'label', 'probabilities'."),
    list(c("label", "label"), "outputs names 'label' more than once."),
    list(1, "outputs must be NULL (every output) or names of the model's outputs")
  )
  for (case in cases) {
    error <- error_of(predict(tree, X, outputs = case[[1]]))
    expect_s3_class(error, c("mivela_input_validation_error", "mivela_error"))
    expect_match(conditionMessage(error), case[[2]], fixed = TRUE)
  }
})

test_that("sequences of tensors are lists of arrays, and an optional that holds a value is that value", {
  skip_without_runtime()
  expect_identical(predict(fixture_session("sequence_output"), c(1.5, -2)), list(y = c(1.5, -2), parts = list(c(1.5, -2), c(1.5, -2))))
  expect_identical(predict(fixture_session("optional_output"), c(1.5, -2)), list(y = c(1.5, -2), maybe = c(1.5, -2)))
})
