# A first look at mivela (make run): load a model the package ships, see what it expects, score
# R data with predict(), then the same through the low-level run().
library(mivela)

session <- RSession$from_path(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
print(session)

# Five flowers, one per row: predict() keeps R's indexing, so the model sees these rows and
# returns one row of species probabilities per flower.
X <- as.matrix(iris[c(1, 51, 101, 2, 52), 1:4])
p <- predict(session, X)
cat("\nSpecies probabilities:\n")
print(round(p, 3))
cat("Predicted:", levels(iris$Species)[max.col(p)], "\n")
cat(sprintf("Accuracy on all of iris: %.3f\n", mean(max.col(predict(session, iris[1:4])) == as.integer(iris$Species))))

# run() hands R's storage to the runtime as row-major: this 2 x 3 matrix, stored as 1, ..., 6,
# is the batch of two rows (1, 2, 3) and (4, 5, 6), and outputs come back flat.
linear <- RSession$from_path(system.file("extdata", "linear.onnx", package = "mivela"))
x <- matrix(c(1, 2, 3, 4, 5, 6), nrow = 2)
y <- linear$run(list(x = x))$y
cat("\nrun() on the linear model, rows given to it:\n")
print(matrix(x, nrow = 2, byrow = TRUE))
cat("y = x W + b, filled by row:\n")
print(matrix(y, nrow = 2, byrow = TRUE))
