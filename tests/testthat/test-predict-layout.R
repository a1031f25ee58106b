# predict(): R's indexing on the way in and out, checked against values computed in R with
# models whose answers change when rows and columns are swapped.

test_that("element [i, j, ...] of the data is element [i, j, ...] of the tensor, for any rank", {
  skip_without_runtime()
  # A fixed 3 x 3 input: X and t(X) are both accepted and must score differently.
  A <- matrix(c(1, 2, 0, 0, 1, 3, 4, 0, 1), 3, byrow = TRUE)
  X <- matrix(c(1, -2, 3, 0.5, 4, -1, 2, 2, 7), 3)
  square <- fixture_session("square_3x3")
  expect_equal(predict(square, X), X %*% A)
  expect_equal(predict(square, t(X)), t(X) %*% A)

  # An NCHW batch through a 2 x 2 convolution: batch 2, channels 2, height 3, width 4.
  x <- array((seq_len(48) %% 11) / 8 - 0.5, c(2, 2, 3, 4))
  W <- array(0, c(2, 2, 2))  # [channel, i, j], as tools/make-fixtures.py writes the kernel
  W[1, , ] <- rbind(c(1, 2), c(3, 4))
  W[2, , ] <- rbind(c(-1, 0.5), c(0.25, -2))
  expected <- array(0, c(2, 1, 2, 3))
  for (n in 1:2) for (h in 1:2) for (w in 1:3) expected[n, 1, h, w] <- 0.5 + sum(W * x[n, , h + 0:1, w + 0:1])
  expect_equal(predict(fixture_session("nchw_conv"), x), expected)

  # The shipped linear model on a batch: y[, 1] = x1 + x3 + 0.5, y[, 2] = x2 + x3 - 0.5.
  x <- matrix(c(1, 2, 10, 20, 100, 200), 2)
  expect_identical(predict(shipped_session("linear"), x),
                   cbind(x[, 1] + x[, 3] + 0.5, x[, 2] + x[, 3] - 0.5))
})

test_that("a logistic regression scores iris rows as R computes them, row names kept", {
  skip_without_runtime()
  session <- shipped_session("iris_logreg")
  X <- as.matrix(iris[c(1, 51, 101, 2, 52), 1:4])
  probabilities <- predict(session, X)
  expect_equal(probabilities, iris_probabilities(X), tolerance = 1e-5, ignore_attr = TRUE)
  expect_identical(rownames(probabilities), c("1", "51", "101", "2", "52"))
  expect_identical(max.col(probabilities), c(1L, 2L, 3L, 1L, 2L))
  # run() reads the same matrix's storage as rows: the numbers it gives are another thing.
  expect_false(isTRUE(all.equal(as.vector(t(probabilities)), session$run(list(X = X))$probabilities)))
  # A data frame is taken as data.matrix() takes it; automatic row names are not kept.
  whole <- predict(session, iris[1:4])
  expect_equal(whole, predict(session, unname(as.matrix(iris[1:4]))))
  expect_gt(mean(max.col(whole) == as.integer(iris$Species)), 0.98)
})

test_that("output shapes come from the model, from shared symbols, or from the number of values", {
  skip_without_runtime()
  # [rows, cols] -> [cols, rows]: the symbols, not the positions, give the sizes.
  m <- matrix(1:6, 2)
  expect_identical(predict(fixture_session("transpose_sym"), m), t(m) + 0)
  # [n] -> [?, 3]: one open dimension, known from the count.
  expect_identical(predict(fixture_session("rows_of_3"), 1:6), matrix(c(1, 2, 3, 4, 5, 6), 2, byrow = TRUE))
  # A rank-0 output is one number; a one-dimensional output a plain vector with the input's names.
  expect_identical(predict(fixture_session("rank0"), c(1, 2, 3.5)), 6.5)
  expect_identical(predict(fixture_session("identity"), c(a = 1, b = 2)), c(a = 1, b = 2))
  # No rows in, no rows out, with the model's other dimensions.
  expect_identical(predict(shipped_session("linear"), matrix(numeric(), 0, 3)), matrix(numeric(), 0, 2))
})

test_that("an output has the dimensions of the value the model returns, whatever it declares", {
  skip_without_runtime()
  session <- fixture_session("dynamic_reshape")  # y = reshape(x, shape): declared [?, ?]
  for (shape in list(c(2, 3), c(3, 2), c(1, 6))) {
    x <- 1:6
    expect_warning(y <- predict(session, list(x = x, shape = shape)), NA)
    expect_identical(y, matrix(as.numeric(x), shape[[1]], shape[[2]], byrow = TRUE), info = format(shape))
    # "storage": the row-major values, with dim set to the tensor's dimensions.
    expect_identical(predict(session, list(x = x, shape = shape), layout = "storage"), array(as.numeric(x), shape))
  }
})

test_that("layout = \"storage\" gives run()'s reading, with the tensor's dimensions", {
  skip_without_runtime()
  cases <- list(
    list(shipped_session("linear"), list(x = matrix(1:6, 2))),
    list(fixture_session("nchw_conv"), list(x = array(seq_len(48) / 8, c(2, 2, 3, 4)))),
    list(fixture_session("add_mul"), list(a = matrix(1:6, 2), b = matrix(7:12, 2)))
  )
  for (case in cases) {
    session <- case[[1]]
    raw <- session$run(case[[2]])
    shaped <- predict(session, case[[2]], layout = "storage", simplify = FALSE)
    expect_identical(lapply(shaped, as.vector), raw)
    expect_identical(dim(shaped[[1]]), c(dim(case[[2]][[1]])[[1]], dim(shaped[[1]])[-1]))
  }
})

test_that("several inputs go by name and several outputs come back named, in model order", {
  skip_without_runtime()
  session <- fixture_session("add_mul")
  a <- matrix(1:6, 2)
  b <- matrix(c(10, 20, 30, 40, 50, 60), 2)
  expect_identical(predict(session, list(b = b, a = a)), list(sum = a + b, product = a * b))
  # For a model with several inputs, a data frame is a list of columns.
  expect_identical(predict(fixture_session("mixed_inputs"), data.frame(words = c("b", "a"), x = c(1, 2))),
                   list(y = c(2, 4), codes = c(2, 1)))
  # simplify = FALSE keeps the list for a single output too.
  expect_identical(predict(fixture_session("identity"), c(1, 2), simplify = FALSE), list(y = c(1, 2)))
})

test_that("numbers of every R kind and text reach the model as the tensor they stand for", {
  skip_without_runtime()
  linear <- shipped_session("linear")
  x <- matrix(c(1, 0, 2, 1, 0, 3), 2)
  doubles <- predict(linear, x)
  expect_identical(predict(linear, matrix(as.integer(x), 2)), doubles)
  expect_identical(predict(linear, matrix(c(TRUE, FALSE, FALSE, TRUE, FALSE, TRUE), 2)),
                   predict(linear, matrix(c(1, 0, 0, 1, 0, 1), 2)))
  # NA of every kind is NaN to the model (run() itself sends an integer NA as -2^31).
  identity <- fixture_session("identity")
  for (x in list(c(1L, NA), c(TRUE, NA), c(1, NA))) {
    expect_identical(predict(identity, x), c(1, NaN), info = class(x))
  }
  # Data frame columns of mixed kinds, as data.matrix() takes them (logical as 0/1).
  frame <- data.frame(count = 1:2, flag = c(TRUE, FALSE), level = c(0.5, 2))
  expect_identical(predict(linear, frame), predict(linear, data.matrix(frame)))
  # Text: character vectors and factors; with a float input beside it.
  expect_identical(predict(fixture_session("string_input"), factor(c("b", "zz", "a"))), c(2, -1, 1))
  expect_identical(predict(fixture_session("mixed_inputs"), list(words = c("NA", ""), x = c(1.5, 2))),
                   list(y = c(3, 4), codes = c(3, 4)))
})
