# The convolutional model of the benchmarks and the image they score with it.

model <- normalizePath(file.path("..", "tests", "testthat", "fixtures", "conv_net.onnx"))
# The values the Node peer makes: ((i %% 1000) - 500) / 250 for i = 0, 1, ...; run() hands the
# runtime R's storage as the tensor's row-major buffer, so both sides score the same tensor.
image <- list(image = array(((seq_len(3 * 224 * 224) - 1) %% 1000 - 500) / 250, c(1, 3, 224, 224)))
calls <- 20
