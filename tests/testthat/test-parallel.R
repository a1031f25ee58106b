# predict() with chunk_size: chunks scored on the current future plan, each worker loading the
# model once by its path; sessions themselves cannot travel.

with_plan <- function(strategy, code, ...) {
  old <- future::plan(strategy, ...)
  on.exit(future::plan(old), add = TRUE)
  force(code)
}

# Models and data whose chunks cover every path: one input, several inputs, an NCHW batch.
# Models and data whose chunks cover every path: one input, several inputs, an NCHW batch, a
# classifier's labels and probabilities, Int64 ids, one input per column.
chunk_cases <- function() list(
  list(shipped_session("iris_logreg"), iris[1:4], 40),
  list(fixture_session("add_mul"), list(a = matrix(1:30, 10), b = matrix(31:60, 10)), 3),
  list(fixture_session("nchw_conv"), array(seq_len(7 * 24) / 16, c(7, 2, 3, 4)), 2),
  list(shipped_session("iris_tree"), iris[1:4], 60),
  list(shipped_session("token_embedding"), list(input_ids = matrix(1:15 %% 16L, 5), attention_mask = matrix(1L, 5, 3)), 2),
  list(fixture_session("tabular_columns"), data.frame(sepal_length = 1:5, sepal_width = 5:1, species = "setosa"), 2)
)

expect_chunks_match_serial <- function() {
  for (case in chunk_cases()) {
    for (layout in c("r", "storage")) {
      serial <- predict(case[[1]], case[[2]], layout = layout)
      expect_identical(predict(case[[1]], case[[2]], layout = layout, chunk_size = case[[3]]), serial)
    }
  }
}

test_that("chunks on multisession workers give the serial result, and each worker loads the model once", {
  skip_without_runtime()
  with_plan(future::multisession, workers = 2, {
    expect_chunks_match_serial()
    session <- shipped_session("iris_logreg")
    predict(session, iris[1:4], chunk_size = 30)
    loads <- future.apply::future_lapply(1:2, function(i) mivela:::session_loads(), future.scheduling = Inf)
    path <- normalizePath(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
    expect_true(all(vapply(loads, function(counts) counts[[path]], 0L) == 1L))
  })
})

test_that("a parallel PSOCK cluster serves as a plan, and a changed model file is loaded again", {
  skip_without_runtime()
  cluster <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cluster))
  with_plan(future::cluster, workers = cluster, {
    expect_chunks_match_serial()
    model <- file.path(tempfile(), "linear copy.onnx")
    dir.create(dirname(model))
    file.copy(system.file("extdata", "linear.onnx", package = "mivela"), model)
    session <- RSession$from_path(model)
    x <- matrix(1:12, 4)
    expected <- predict(session, x)
    for (round in 1:2) expect_identical(predict(session, x, chunk_size = 2), expected)
    loads <- function() unlist(parallel::clusterCall(cluster, function(path) mivela:::session_loads()[path],
                                                     normalizePath(model)))
    expect_identical(unname(loads()), c(1L, 1L))
    Sys.setFileTime(model, Sys.time() + 60)
    expect_identical(predict(session, x, chunk_size = 2), expected)
    expect_identical(unname(loads()), c(2L, 2L))
  })
})

test_that("a session sent to another process arrives empty and says so", {
  skip_without_runtime()
  cluster <- parallel::makePSOCKcluster(1)
  on.exit(parallel::stopCluster(cluster))
  session <- shipped_session("linear")
  seen <- parallel::clusterCall(cluster, function(session) {
    library(mivela)
    list(method = tryCatch(session$get_model_path(), error = conditionMessage),
         predict = class(tryCatch(predict(session, matrix(1, 1, 3)), error = identity)),
         printed = format(session))
  }, session)[[1]]
  expect_identical(seen$method, "expected non-null pointer in externalptr, instead ExternalPtr")
  expect_identical(seen$predict, c("mivela_invalid_handle_error", "mivela_error", "error", "condition"))
  expect_match(seen$printed, "not usable in this R process", fixed = TRUE)
})

test_that("progress is reported once per chunk when progressr is enabled", {
  skip_without_runtime()
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  session <- shipped_session("iris_logreg")
  count_updates <- function() {
    updates <- 0
    withCallingHandlers(predict(session, iris[1:4], chunk_size = 40),
                        progression = function(p) if (identical(p$type, "update")) updates <<- updates + 1)
    updates
  }
  expect_identical(with_plan(future::sequential, count_updates()), 4)
  expect_identical(with_plan(future::multisession, count_updates(), workers = 2), 4)
})

test_that("chunking refuses what it cannot split or join", {
  skip_without_runtime()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  cases <- list(
    # A total over the batch, and an output whose rows are the input's columns.
    list(fixture_session("rank0"), 1:10, 3, "mivela_chunk_error", 'Output "total" does not have one row per row'),
    list(fixture_session("transpose_sym"), matrix(1:12, 4), 2, "mivela_chunk_error", 'Output "y"'),
    list(fixture_session("mixed_inputs"), list(x = 1:4, words = c("a", "b", "c")), 2,
         "mivela_input_validation_error", 'different numbers of rows: "x" 4, "words" 3'),
    list(shipped_session("linear"), matrix(1, 2, 3), 0, "mivela_input_validation_error", "chunk_size must be"),
    list(shipped_session("linear"), matrix(1, 2, 3), 1.5, "mivela_input_validation_error", "chunk_size must be"),
    list(shipped_session("linear"), matrix(1, 2, 3), "2", "mivela_input_validation_error", "chunk_size must be")
  )
  for (case in cases) {
    error <- error_of(predict(case[[1]], case[[2]], chunk_size = case[[3]]))
    expect_s3_class(error, c(case[[4]], "mivela_error"))
    expect_match(conditionMessage(error), case[[5]], fixed = TRUE)
  }
  # The file a session came from has gone: workers could not load it.
  model <- tempfile(fileext = ".onnx")
  file.copy(system.file("extdata", "linear.onnx", package = "mivela"), model)
  session <- RSession$from_path(model)
  unlink(model)
  expect_s3_class(error_of(predict(session, matrix(1, 2, 3), chunk_size = 1)), "mivela_model_load_error")
})
