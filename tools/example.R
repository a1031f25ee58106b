# A first look at mivela: load the shipped example model, see what it expects, run it.
library(mivela)

model <- system.file("extdata", "linear.onnx", package = "mivela")
session <- RSession$from_path(model)

describe <- function(infos) {
  for (info in infos) cat(sprintf("  %s: %s\n", info$get_name(), info$get_data_type()))
}
cat("Inputs:\n")
describe(session$get_input_info())
cat("Outputs:\n")
describe(session$get_output_info())

# The model reads R's storage order row by row: this 2 x 3 matrix, stored as 1, 2, ..., 6,
# is the batch of two rows (1, 2, 3) and (4, 5, 6).
x <- matrix(c(1, 2, 3, 4, 5, 6), nrow = 2)
result <- session$run(list(x = x))

# Outputs come back as flat vectors in row-major order; fill by row to get one row per input row.
cat("\nRows given to the model:\n")
print(matrix(x, nrow = 2, byrow = TRUE))
cat("y = x W + b:\n")
print(matrix(result$y, nrow = 2, byrow = TRUE))
