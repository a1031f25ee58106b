# Models whose weights live in files beside them (ONNX external data): a session finds them beside
# its model whatever the working directory, carries their bytes wherever it travels, never reads
# them from anywhere else, and refuses one that lies outside the model's folder.

# ext.onnx: y = x * w + b for x [batch, 3], w = (1, 2, 3) and b = (0.5, -0.5, 0.25) in ext.bin.
ext_answer <- function(x) sweep(sweep(x, 2, c(1, 2, 3), "*"), 2, c(0.5, -0.5, 0.25), "+")
x <- matrix(c(1, 2, 3, 4, 5, 6), 2)

# A copy of the fixtures' external folder in a new folder; its path.
external_copy <- function() {
  dir <- file.path(empty_dir(), "external")
  dir.create(dir)
  for (file in c("ext.onnx", "ext.bin", "constant.onnx", "constant.bin", "branches.onnx", "branches.bin")) {
    stopifnot(file.copy(fixture(file.path("external", file)), file.path(dir, file)))
  }
  dir
}
bytes_of <- function(path) readBin(path, "raw", file.size(path))

test_that("a session from a path finds its external files beside the model, from any working directory", {
  skip_without_runtime()
  dir <- external_copy()
  parent <- dirname(dir)
  makers <- list(
    bytes = function() onnx_session("external/ext.onnx"),
    path_only = function() onnx_session("external/ext.onnx", keep_bytes = FALSE),
    from_path = function() RSession$from_path(file.path(dir, "ext.onnx"))
  )
  for (name in names(makers)) {
    session <- withr::with_dir(parent, makers[[name]]())
    scored <- withr::with_dir(empty_dir(), predict(session, x))
    expect_equal(scored, ext_answer(x), tolerance = 1e-6, info = name)
  }
  # Constants and the bodies of subgraphs keep external data too.
  expect_equal(predict(onnx_session(file.path(dir, "constant.onnx")), c(1, 2)), c(11, 22))
  branches <- onnx_session(file.path(dir, "branches.onnx"))
  expect_equal(predict(branches, list(x = c(1, 2), flag = TRUE)), c(2, 3))
  expect_equal(predict(branches, list(x = c(1, 2), flag = FALSE)), c(-1, 0))
})

test_that("a saved session carries its external files' bytes, and scores where the folder is gone", {
  skip_without_runtime()
  dir <- external_copy()
  saved <- tempfile(fileext = ".rds")
  saveRDS(onnx_session(file.path(dir, "ext.onnx")), saved)
  unlink(dir, recursive = TRUE)
  scored <- in_child(function(saved, x) {
    library(mivela)
    setwd(tempdir())
    predict(readRDS(saved), x)
  }, list(saved, x))
  expect_equal(scored, ext_answer(x), tolerance = 1e-6)
})

test_that("a model given as bytes names the files it needs, and never reads them from the working directory", {
  skip_without_runtime()
  dir <- external_copy()
  bytes <- bytes_of(file.path(dir, "ext.onnx"))
  # The working directory holds an ext.bin of other weights: it must not be read.
  wd <- empty_dir()
  writeBin(as.raw(rep(0x40, 24)), file.path(wd, "ext.bin"))
  error <- withr::with_dir(wd, error_of(onnx_session(bytes)))
  expect_s3_class(error, c("mivela_external_data_error", "mivela_model_load_error", "mivela_error"))
  expect_match(conditionMessage(error), "external data file(s) 'ext.bin'", fixed = TRUE)
  session <- withr::with_dir(wd, onnx_session(bytes, external_data = dir))
  expect_equal(predict(session, x), ext_answer(x), tolerance = 1e-6)
  # A record whose bytes come without their files is refused where it is rebuilt, wherever it is.
  record <- .Call(mivela:::mivela_session_record, session)
  record$external <- list()
  copy <- .Call(mivela:::mivela_session_unloaded, record)
  error <- withr::with_dir(wd, error_of(predict(copy, x)))
  expect_s3_class(error, "mivela_model_load_error")
  expect_match(conditionMessage(error), "keeps weights in external file(s) 'ext.bin', which the session does not hold",
               fixed = TRUE)
  expect_error(onnx_session(bytes, external_data = file.path(wd, "nothing here")), class = "mivela_option_error")
})

test_that("an external file outside the model's folder is refused, links followed", {
  skip_without_runtime()
  outside <- fixture(file.path("external", "outside.onnx"))  # names ../outside.bin
  makers <- list(
    bytes = function() onnx_session(outside),
    path_only = function() onnx_session(outside, keep_bytes = FALSE),
    given_folder = function() onnx_session(bytes_of(outside), external_data = dirname(outside))
  )
  for (name in names(makers)) {
    error <- error_of(makers[[name]]())
    expect_s3_class(error, "mivela_model_load_error")
    expect_match(conditionMessage(error), "'../outside.bin' lies outside the model's folder", fixed = TRUE, info = name)
  }
  # A link inside the folder to a file elsewhere is outside too.
  skip_on_os("windows")
  dir <- external_copy()
  secret <- file.path(empty_dir(), "secret.bin")
  file.copy(file.path(dir, "ext.bin"), secret)
  unlink(file.path(dir, "ext.bin"))
  file.symlink(secret, file.path(dir, "ext.bin"))
  for (keep in c(TRUE, FALSE)) {
    error <- error_of(onnx_session(file.path(dir, "ext.onnx"), keep_bytes = keep))
    expect_match(conditionMessage(error), "'ext.bin' lies outside the model's folder", fixed = TRUE)
  }
})

test_that("two versions of a model with the same file and other weights each score with their own", {
  skip_without_runtime()
  v1 <- external_copy()
  v2 <- external_copy()
  # The same size: w and b doubled.
  weights <- readBin(file.path(v2, "ext.bin"), "double", 6, size = 4)
  writeBin(weights * 2, file.path(v2, "ext.bin"), size = 4)
  sessions <- list(onnx_session(file.path(v1, "ext.onnx")), onnx_session(file.path(v2, "ext.onnx")))
  saved <- tempfile(fileext = ".rds")
  saveRDS(sessions, saved)
  # Rebuilt in one process: the cache tells them apart by their external files' bytes too.
  scored <- in_child(function(saved, x) {
    library(mivela)
    lapply(readRDS(saved), predict, x)
  }, list(saved, x))
  expect_equal(scored[[1]], ext_answer(x), tolerance = 1e-6)
  expect_equal(scored[[2]], 2 * ext_answer(x), tolerance = 1e-6)
})

test_that("a saved model with external data in its If branches scores wherever it is rebuilt", {
  skip_without_runtime()
  skip_if_not_installed("future")
  # branches.onnx: x + then_w (an initializer of the then branch) or x - else_c (a Constant of
  # the else branch), both in branches.bin; the folder is gone before any copy is rebuilt.
  dir <- external_copy()
  session <- onnx_session(file.path(dir, "branches.onnx"))
  saved <- tempfile(fileext = ".rds")
  saveRDS(session, saved)
  unlink(dir, recursive = TRUE)
  inputs <- list(then = list(x = c(1, 2), flag = TRUE), otherwise = list(x = c(1, 2), flag = FALSE))
  score_both <- function(copy, inputs) lapply(inputs, function(input) predict(copy, input))
  rebuilds <- list(
    same_process = function() score_both(unserialize(serialize(session, NULL)), inputs),
    fresh_process = function() in_child(function(saved, inputs) {
      library(mivela)
      setwd(tempdir())
      lapply(inputs, function(input) predict(readRDS(saved), input))
    }, list(saved, inputs)),
    future_worker = function() {
      old <- future::plan(future::multisession, workers = 2)
      on.exit(future::plan(old), add = TRUE)
      future::value(future::future(lapply(inputs, function(input) stats::predict(session, input)),
                                   packages = "mivela", seed = NULL))
    }
  )
  for (name in names(rebuilds)) {
    scored <- tryCatch(rebuilds[[name]](), error = function(e) conditionMessage(e))
    expect_equal(scored, list(then = c(2, 3), otherwise = c(-1, 0)), info = name)
  }
})
