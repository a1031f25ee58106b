# Deploying with vetiver: what vetiver records about a session, a pin round trip that keeps the
# model's bytes, and vetiver's API serving the model.

skip_without_vetiver <- function(env = parent.frame()) {
  skip_without_packages(c("vetiver", "pins", "bundle", "plumber", "jsonlite", "curl"))
  withr::local_options(pins.quiet = TRUE, rlib_message_verbosity = "quiet", .local_envir = env)
}

test_that("vetiver describes a session: description, metadata and prototype", {
  skip_without_vetiver()
  cases <- list(
    list(model = iris_path(), prototype = list(X1 = double(), X2 = double(), X3 = double(), X4 = double()),
         described = "Species probabilities"),
    list(model = test_path("fixtures", "tabular_columns.onnx"),
         prototype = list(sepal_length = double(), sepal_width = double(), species = character()),
         described = "sepal_width: Float64 [?, 1]"),
    list(model = test_path("fixtures", "nchw_conv.onnx"), prototype = NULL,
         described = "0.5 + sum over c, i, j of W[0, c, i, j] * x[n, c, h + i, w + j]; inputs x: Float32 [N, 2, 3, 4]")
  )
  for (case in cases) {
    v <- vetiver::vetiver_model(onnx_session(case$model, threads = 1), "model", metadata = list(owner = "us"))
    expect_s3_class(v, "vetiver_model")
    if (is.null(case$prototype)) expect_null(v$prototype) else expect_identical(as.list(v$prototype), case$prototype)
    expect_match(v$description, case$described, fixed = TRUE, label = case$model)
    expect_identical(v$metadata$required_pkgs, "mivela")
    expect_identical(v$metadata$user$owner, "us")
    expect_identical(v$metadata$user$onnx$graph_name, model_metadata(bundle::unbundle(v$model))$graph_name)
  }
})

test_that("a pinned model keeps its bytes and predicts as the one written", {
  skip_without_vetiver()
  session <- onnx_session(iris_path(), threads = 1)
  board <- pins::board_temp()
  vetiver::vetiver_pin_write(board, vetiver::vetiver_model(session, "iris-logreg"))
  restored <- vetiver::vetiver_pin_read(board, "iris-logreg")
  model <- bundle::unbundle(restored$model)
  expect_s3_class(model, "onnx_session")
  bytes <- readBin(iris_path(), "raw", file.size(iris_path()))
  expect_identical(.Call(mivela:::mivela_session_record, model)$model, bytes)
  X <- as.matrix(iris[c(1, 51, 101), 1:4])
  expect_identical(predict(restored, X), predict(session, X))
  expect_identical(predict(model, X), predict(session, X))
})

test_that("a session without its bytes is refused by vetiver_model()", {
  skip_without_vetiver()
  for (session in list(onnx_session(iris_path(), keep_bytes = FALSE), RSession$from_path(iris_path()))) {
    expect_error(vetiver::vetiver_model(session, "iris"), class = if (inherits(session, "onnx_session")) "mivela_option_error")
  }
})

test_that("vetiver's API serves the model, refusing bodies that do not fit with 400 or 413", {
  skip_without_vetiver()
  board_dir <- withr::local_tempdir()
  board <- pins::board_folder(board_dir)
  vetiver::vetiver_pin_write(board, vetiver::vetiver_model(onnx_session(iris_path(), threads = 1), "iris-logreg"))
  # The API as vetiver deploys it: the file it writes reads the pin and nothing loads mivela.
  file <- withr::local_tempfile(fileext = ".R")
  vetiver::vetiver_write_plumber(board, "iris-logreg", max_rows = 2, debug = FALSE, file = file, rsconnect = FALSE)
  api <- start_api(function(port, file) {
    plumber::pr_run(plumber::pr(file), host = "127.0.0.1", port = port, docs = FALSE, quiet = TRUE)
  }, list(file = file), health = "/ping")

  expect_named(answer_of(http(paste0(api$url, "/prototype"))$body), paste0("X", 1:4))
  good <- http(paste0(api$url, "/predict"), jsonlite::toJSON(iris[c(1, 51), 1:4]))
  expect_identical(good$status, 200L)
  expected <- unname(predict(onnx_session(iris_path(), threads = 1), as.matrix(iris[c(1, 51), 1:4])))
  expect_identical(as_float(answer_of(good$body)$probabilities), expected)

  refused <- list(
    list(body = '[{"a": 1, "b": 2, "c": 3}]', status = 400L, class = "mivela_input_validation_error"),
    list(body = jsonlite::toJSON(iris[1:3, 1:4]), status = 413L, class = "mivela_too_many_rows_error")
  )
  for (case in refused) {
    answer <- http(paste0(api$url, "/predict"), case$body)
    expect_identical(answer$status, case$status, label = case$body)
    expect_identical(answer_of(answer$body)$class, case$class, label = case$body)
  }
  expect_true(api$process$is_alive())
})
