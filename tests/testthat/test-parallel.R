# predict() with chunk_size: chunks scored on the current future plan by the model the session
# holds, which workers get as bytes; only inputs and outputs whose first dimension is the batch
# are split and joined. Tests on a sequential plan come first; the rest share two workers.

with_plan <- function(strategy, code, ...) {
  old <- future::plan(strategy, ...)
  on.exit(future::plan(old), add = TRUE)
  force(code)
}

# A copy of a fixture as `name` in `dir` (a new folder by default).
model_copy <- function(fixture_name, dir = empty_dir(), name = "model.onnx") {
  path <- file.path(dir, name)
  stopifnot(file.copy(fixture(fixture_name), path, overwrite = TRUE))
  path
}

# The shift_by_<k> models add k to every element of x [batch, 3]; the two files have the same size.
shift_x <- matrix(c(0.5, -1, 2, 3, 4.25, -6, 7, 8, 9, 10, 11, 12), 4)

# Progress updates of `expr`, one per chunk scored, with its value or error.
with_updates <- function(expr, on_update = function(count) NULL) {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  updates <- 0
  value <- withCallingHandlers(tryCatch(expr, error = identity), progression = function(p) {
    if (identical(p$type, "update")) {
      updates <<- updates + 1
      on_update(updates)
    }
  })
  list(value = value, updates = updates)
}

# predict() of `x` in chunks of 2 rows, the model file at `path` replaced by shift_by_2 once the
# first chunk is scored.
replaced_midway <- function(session, path, x) {
  replace <- function(count) if (count == 1) file.copy(fixture("shift_by_2.onnx"), path, overwrite = TRUE)
  with_updates(predict(session, x, chunk_size = 2), replace)
}

# Models and data whose chunks cover every path: one input, several inputs, an NCHW batch, a
# classifier's labels and probabilities, Int64 ids, one input per column, an input sent whole, a
# fixed batch. Sessions of RSession$from_path() and of onnx_session() alike.
chunk_cases <- function() {
  cases <- list(
    list("iris_logreg.onnx", iris[1:4], 40),
    list("add_mul.onnx", list(a = matrix(1:30, 10), b = matrix(31:60, 10)), 3),
    list("nchw_conv.onnx", array(seq_len(7 * 24) / 16, c(7, 2, 3, 4)), 2),
    list("iris_tree.onnx", iris[1:4], 60),
    list("token_embedding.onnx", list(input_ids = matrix(1:15 %% 16L, 5), attention_mask = matrix(1L, 5, 3)), 2),
    list("tabular_columns.onnx", data.frame(sepal_length = 1:5, sepal_width = 5:1, species = "setosa"), 2),
    list("bias_input.onnx", list(x = matrix(1:15, 5), bias = c(10, 20, 30)), 2),
    list("fixed_batch_3.onnx", matrix(1:14, 7), 2)
  )
  path_of <- function(name) {
    shipped <- system.file("extdata", name, package = "mivela")
    if (nzchar(shipped)) shipped else fixture(name)
  }
  unlist(lapply(cases, function(case) {
    path <- path_of(case[[1]])
    list(c(list(RSession$from_path(path)), case[-1]), c(list(onnx_session(path, threads = 1)), case[-1]))
  }), recursive = FALSE)
}

expect_chunks_match_serial <- function() {
  for (case in chunk_cases()) {
    for (layout in c("r", "storage")) {
      serial <- predict(case[[1]], case[[2]], layout = layout)
      expect_identical(predict(case[[1]], case[[2]], layout = layout, chunk_size = case[[3]]), serial,
                       label = paste(format(case[[1]])[[1]], layout))
    }
  }
}

# On each of the workers of the current plan (two futures, one per worker), `fun()`.
on_workers <- function(fun) future.apply::future_lapply(1:2, function(i) fun(), future.scheduling = Inf)

test_that("chunk_size is a whole number of rows, or a classed error says what it must be", {
  skip_without_runtime()
  session <- shipped_session("linear")
  for (size in list(Inf, -Inf, NaN, NA_real_, NA, 0, -1, 1.5, "2", c(2, 3), TRUE, list(2), numeric())) {
    error <- error_of(predict(session, matrix(1, 2, 3), chunk_size = size))
    expect_s3_class(error, c("mivela_input_validation_error", "mivela_error"))
    expect_match(conditionMessage(error), "^chunk_size must be NULL or a whole number of rows, at least 1",
                 label = deparse(size))
  }
})

test_that("an output whose first dimension is not the batch is refused before any chunk is scored", {
  skip_without_runtime()
  cases <- list(
    # A column sum [3] of x [batch, 3], which chunks of 3 rows would give 9 wrong values of.
    list("column_sum", matrix(1:18, 6), 3, "Output 'total' (Float32 [3])"),
    list("rank0", 1:10, 3, "Output 'total' (Float32 [])"),
    # y [cols, rows]: with 3 columns, chunks of 3 rows give outputs of 3 rows that are not rows.
    list("transpose_sym", matrix(1:18, 6), 3, "Output 'y' (Float32 [cols, rows])"),
    # A sequence of two tensors, whatever the rows: chunks of 2 rows would give 2 per chunk.
    list("sequence_output", 1:4, 2, "Output 'parts' (Sequence(Float32 [n]))")
  )
  with_plan(future::sequential, {
    for (case in cases) {
      seen <- with_updates(predict(fixture_session(case[[1]]), case[[2]], chunk_size = case[[3]]))
      expect_s3_class(seen$value, c("mivela_chunk_error", "mivela_error"))
      expect_true(startsWith(conditionMessage(seen$value), paste(case[[4]], "does not have one row per row of newdata")),
                  label = conditionMessage(seen$value))
      expect_identical(seen$updates, 0, label = case[[1]])
    }
    # Without those outputs, chunks are joined.
    sums <- fixture_session("column_sum")
    expect_identical(predict(sums, matrix(1:18, 6), chunk_size = 4, outputs = "y"), matrix(as.double(1:18), 6))
    expect_identical(predict(fixture_session("sequence_output"), 1:4, chunk_size = 2, outputs = "y"), as.double(1:4))
    # A first dimension open without a symbol is joined only when the first two rows, scored
    # together and alone, show it: here they cannot even be scored.
    error <- error_of(predict(fixture_session("rows_of_3"), as.double(1:12), chunk_size = 6))
    expect_s3_class(error, c("mivela_chunk_error", "mivela_error"))
    expect_match(conditionMessage(error), "Output 'y' (Float32 [?, 3]) is not shown to have one row per row of newdata", fixed = TRUE)
    expect_s3_class(error$parent, "mivela_inference_error")
  })
})

test_that("inputs whose first dimension is not the batch go whole to every chunk", {
  skip_without_runtime()
  session <- fixture_session("bias_input")
  bias <- c(10, 20, 30)
  with_plan(future::sequential, {
    # Three rows of x beside the three values of bias [3], and five rows.
    for (rows in c(3, 5)) {
      x <- matrix(seq_len(rows * 3) / 4, rows)
      for (size in 1:2) {
        expect_identical(predict(session, list(x = x, bias = bias), chunk_size = size), sweep(x, 2, bias, "+"))
      }
    }
    cases <- list(
      list(fixture_session("mixed_inputs"), list(x = 1:4, words = c("a", "b", "c")), "different numbers of rows: 'x' 4, 'words' 3"),
      list(fixture_session("streaming_state"), list(audio = matrix(0, 1, 8), state = array(0, c(2, 1, 4)), sr = 16000L),
           "every input of this model has a fixed first dimension or none")
    )
    for (case in cases) {
      error <- error_of(predict(case[[1]], case[[2]], chunk_size = 1))
      expect_s3_class(error, c("mivela_input_validation_error", "mivela_error"))
      expect_match(conditionMessage(error), case[[3]], fixed = TRUE)
    }
  })
})

count_updates <- function() with_updates(predict(shipped_session("iris_logreg"), iris[1:4], chunk_size = 40))$updates

test_that("progress is reported once per chunk when progressr is enabled", {
  skip_without_runtime()
  expect_identical(with_plan(future::sequential, count_updates()), 4)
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

test_that("on a sequential plan the session itself scores the chunks: its file replaced or deleted changes nothing", {
  skip_without_runtime()
  path <- model_copy("shift_by_1.onnx")
  session <- RSession$from_path(path)
  x <- shift_x[rep(1:4, 5), ]
  with_plan(future::sequential, {
    seen <- replaced_midway(session, path, x)
    expect_identical(seen$value, x + 1)
    expect_identical(seen$updates, 10)
    unlink(path)
    expect_identical(predict(session, x, chunk_size = 2), x + 1)
  })
})

# From here on, two workers shared by the tests of this file; the plan is put back at its end.
# Every chunked call goes to them, however little work it has.
local({
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old), envir = testthat::teardown_env())
  withr::local_options(mivela.chunk_min_seconds = 0, .local_envir = testthat::teardown_env())
})

test_that("progress is reported once per chunk on workers too", {
  skip_without_runtime()
  expect_identical(count_updates(), 4)
})

test_that("a session loaded from a relative path scores its own file after setwd()", {
  skip_without_runtime()
  first <- empty_dir()
  second <- empty_dir()
  model_copy("shift_by_1.onnx", first)
  model_copy("shift_by_2.onnx", second)
  withr::local_dir(first)
  sessions <- list(RSession$from_path("model.onnx"), onnx_session("model.onnx", keep_bytes = FALSE))
  withr::local_dir(second)
  for (session in sessions) expect_identical(predict(session, shift_x, chunk_size = 2), shift_x + 1)
})

test_that("chunks on two workers give the serial result, for sessions of both kinds", {
  skip_without_runtime()
  expect_chunks_match_serial()
})

test_that("each worker loads a model once, keeps a few at most, and a call releases them", {
  skip_without_runtime()
  withr::local_options(mivela.session_cache_size = 2)
  on_workers(function() mivela::onnx_session_cache(release = TRUE))
  models <- c("shift_by_1.onnx", "shift_by_2.onnx", "bias_input.onnx")
  sessions <- list(RSession$from_path(fixture(models[[1]])), onnx_session(fixture(models[[2]])),
                   RSession$from_path(fixture(models[[3]])))
  newdata <- list(shift_x, shift_x, list(x = shift_x, bias = 1:3))
  for (k in seq_along(sessions)) {
    for (call in 1:2) predict(sessions[[k]], newdata[[k]], chunk_size = 2)
  }
  for (cache in on_workers(mivela::onnx_session_cache)) {
    # The last two models, most recent first, each loaded once and used by both calls; named by
    # their bytes, which is what the workers got.
    expect_identical(cache$model, vapply(fixture(models[3:2]), bytes_origin, "", USE.NAMES = FALSE))
    expect_identical(cache$uses, c(2L, 2L))
  }
  released <- on_workers(function() nrow(mivela::onnx_session_cache(release = TRUE)))
  expect_identical(released, list(2L, 2L))
  expect_identical(on_workers(function() nrow(mivela::onnx_session_cache())), list(0L, 0L))
})

test_that("workers that hold the model are sent its key alone; those that lost it get the bytes and score the same", {
  skip_without_runtime()
  on_workers(function() mivela::onnx_session_cache(release = TRUE))
  dir <- empty_dir()
  for (file in c("ext.onnx", "ext.bin")) file.copy(fixture(file.path("external", file)), file.path(dir, file))
  ext_x <- matrix(c(1, 2, 3, 4, 5, 6), 2)
  cases <- list(bytes = list(onnx_session(fixture("shift_by_1.onnx")), shift_x, 2),
                from_path = list(RSession$from_path(fixture("shift_by_2.onnx")), shift_x, 2),
                external = list(onnx_session(file.path(dir, "ext.onnx")), ext_x, 1))
  # What each round of futures of a call was sent: the model's key, or its bytes.
  rounds <- new.env()
  trace("chunk_scorer", where = asNamespace("mivela"), print = FALSE, tracer = bquote({
    assign("sent", c(get("sent", .(rounds)), if (inherits(model, "mivela_model_key")) "key" else "bytes"), .(rounds))
  }))
  on.exit(untrace("chunk_scorer", where = asNamespace("mivela")), add = TRUE)
  for (name in names(cases)) {
    case <- cases[[name]]
    serial <- predict(case[[1]], case[[2]])
    # Loaded on the first call (its chunks came with the bytes, once), found by key on the
    # second, and loaded again once the workers released it (every chunk missed, then came
    # with the bytes).
    for (call in 1:3) {
      if (call == 3) on_workers(function() mivela::onnx_session_cache(release = TRUE))
      assign("sent", character(), rounds)
      expect_identical(predict(case[[1]], case[[2]], chunk_size = case[[3]]), serial, label = paste(name, call))
      expect_identical(rounds$sent, switch(call, "bytes", "key", c("key", "bytes")), label = paste(name, call))
      uses <- vapply(on_workers(function() mivela::onnx_session_cache()$uses[[1]]), identity, 0L)
      expect_identical(uses, if (call == 2) c(2L, 2L) else c(1L, 1L), label = paste(name, call))
    }
  }
  # Workers that may keep no model get the bytes straight away, on every call.
  withr::local_options(mivela.session_cache_size = 0)
  for (call in 1:2) {
    assign("sent", character(), rounds)
    expect_identical(predict(cases$bytes[[1]], shift_x, chunk_size = 2), shift_x + 1)
    expect_identical(rounds$sent, "bytes")
  }
})

test_that("a key finds only a model whose bytes this process hashed to it, with the same options", {
  skip_without_runtime()
  onnx_session_cache(release = TRUE)
  bytes <- function(name) readBin(fixture(name), "raw", file.size(fixture(name)))
  one <- onnx_session(bytes("shift_by_1.onnx"))
  key <- function(session) mivela:::call_native(.Call(mivela:::mivela_session_key, session))
  options <- mivela:::call_native(.Call(mivela:::mivela_session_record, one))$options
  lookup <- function(key, options) mivela:::chunk_session(mivela:::model_key(key, options), 4L)
  # Nothing was rebuilt here: the session made in this process is not in the cache.
  expect_null(lookup(key(one), options))
  copy <- unserialize(serialize(one, NULL))
  expect_identical(predict(copy, shift_x), shift_x + 1)
  found <- lookup(key(one), options)
  expect_identical(predict(found, shift_x), shift_x + 1)
  other <- key(onnx_session(bytes("shift_by_2.onnx")))
  expect_null(lookup(other, options))
  expect_null(lookup(key(one), modifyList(options, list(optimization = "none"))))
  # A key in any other form is refused, not looked up.
  forged <- list(list(hash = toupper(key(one)$hash), external = key(one)$external),
                 list(hash = paste0(key(one)$hash, "|"), external = key(one)$external),
                 list(hash = key(one)$hash, external = c("x.bin" = "abc")),
                 list(key(one)$hash))
  for (bad in forged) expect_s3_class(error_of(lookup(bad, options)), "mivela_error")
})

test_that("a call with less work than mivela.chunk_min_seconds, as earlier chunked calls measured it, is scored here", {
  skip_without_runtime()
  session <- shipped_session("iris_logreg")
  serial <- predict(session, iris[1:4])
  withr::local_options(mivela.chunk_min_seconds = 1e6)
  # The first chunked call measures the work on the workers; the next is scored here, unchunked.
  for (call in 1:2) {
    seen <- with_updates(predict(session, iris[1:4], chunk_size = 40))
    expect_identical(seen$value, serial)
    expect_identical(seen$updates, if (call == 1) 4 else 0)
  }
  for (bad in list(-1, NA_real_, "1", c(1, 2))) {
    withr::local_options(mivela.chunk_min_seconds = bad)
    expect_s3_class(error_of(predict(session, iris[1:4], chunk_size = 40)), "mivela_option_error")
  }
})

test_that("the model file copied over between calls is refused, never scored beside the loaded model", {
  skip_without_runtime()
  # The time kept to the nanosecond (touch -r) where there is touch, as cp -p keeps it.
  copy_over <- function(path, keep_time) {
    time <- file.mtime(path)
    reference <- paste0(path, ".time")
    exact <- keep_time && .Platform$OS.type == "unix" &&
      system2("touch", c("-r", shQuote(path), shQuote(reference))) == 0
    file.copy(fixture("shift_by_2.onnx"), path, overwrite = TRUE)
    if (exact) system2("touch", c("-r", shQuote(reference), shQuote(path))) else if (keep_time) Sys.setFileTime(path, time)
  }
  loaders <- list(from_path = RSession$from_path, path_only = function(path) onnx_session(path, keep_bytes = FALSE))
  for (loader in names(loaders)) {
    for (keep_time in c(FALSE, TRUE)) {
      # Copied over after a chunked call, with the same size and, if asked, the same time.
      path <- model_copy("shift_by_1.onnx")
      session <- loaders[[loader]](path)
      expect_identical(predict(session, shift_x), shift_x + 1)
      expect_identical(predict(session, shift_x, chunk_size = 2), shift_x + 1)
      copy_over(path, keep_time)
      error <- error_of(predict(session, shift_x, chunk_size = 2))
      expect_s3_class(error, c("mivela_model_changed_error", "mivela_error"))
      expect_match(conditionMessage(error), paste("The model file", encodeString(path, quote = "'"), "has changed"), fixed = TRUE)
      expect_identical(predict(session, shift_x), shift_x + 1, label = loader)
    }
    # Copied over before the first chunked call: the file is no longer the one loaded, though
    # its size and time may be.
    for (keep_time in c(FALSE, TRUE)) {
      path <- model_copy("shift_by_1.onnx")
      session <- loaders[[loader]](path)
      expect_identical(predict(session, shift_x), shift_x + 1)
      copy_over(path, keep_time)
      expect_s3_class(error_of(predict(session, shift_x, chunk_size = 2)), "mivela_model_changed_error")
    }
  }
  # A session that keeps its bytes scores them, whatever became of the file.
  path <- model_copy("shift_by_1.onnx")
  session <- onnx_session(path)
  copy_over(path, keep_time = TRUE)
  expect_identical(predict(session, shift_x, chunk_size = 2), shift_x + 1)
})

test_that("a file replaced during a call on workers changes nothing: every chunk has the session's model", {
  skip_without_runtime()
  path <- model_copy("shift_by_1.onnx")
  session <- RSession$from_path(path)
  x <- shift_x[rep(1:4, 10), ]
  seen <- replaced_midway(session, path, x)
  expect_identical(seen$value, x + 1)
  expect_identical(seen$updates, 20)
  # The next call sees the new file, and refuses it.
  expect_s3_class(error_of(predict(session, x, chunk_size = 2)), "mivela_model_changed_error")
})

test_that("workers cannot be sent the model of a session whose file is gone", {
  skip_without_runtime()
  path <- model_copy("shift_by_1.onnx")
  session <- RSession$from_path(path)
  unlink(path)
  error <- error_of(predict(session, shift_x, chunk_size = 2))
  expect_s3_class(error, c("mivela_model_load_error", "mivela_error"))
  expect_match(conditionMessage(error), paste(encodeString(path, quote = "'"), "is not there any more"), fixed = TRUE)
})

test_that("chunks send a file's external data with it, and refuse it changed since the session loaded it", {
  skip_without_runtime()
  dir <- empty_dir()
  for (file in c("ext.onnx", "ext.bin")) file.copy(fixture(file.path("external", file)), file.path(dir, file))
  session <- RSession$from_path(file.path(dir, "ext.onnx"))
  x <- matrix(c(1, 2, 3, 4, 5, 6), 2)
  expected <- predict(session, x)
  expect_identical(predict(session, x, chunk_size = 1), expected)
  # Other weights of the same size; the model file itself is untouched.
  weights <- readBin(file.path(dir, "ext.bin"), "double", 6, size = 4)
  writeBin(weights * 2, file.path(dir, "ext.bin"), size = 4)
  expect_s3_class(error_of(predict(session, x, chunk_size = 1)), "mivela_model_changed_error")
  # Changed after the session loaded it and before any chunked call: the stamps taken at load tell.
  reloaded <- RSession$from_path(file.path(dir, "ext.onnx"))
  writeBin(weights, file.path(dir, "ext.bin"), size = 4)
  expect_s3_class(error_of(predict(reloaded, x, chunk_size = 1)), "mivela_model_changed_error")
})

test_that("a cluster whose workers start in another folder after the model file is deleted scores from the bytes", {
  skip_without_runtime()
  elsewhere <- empty_dir()
  model_copy("shift_by_2.onnx", elsewhere)  # what a worker reading "model.onnx" would find
  here <- empty_dir()
  travelling <- onnx_session(model_copy("shift_by_1.onnx", here))
  from_path <- withr::with_dir(here, RSession$from_path("model.onnx"))
  model_copy("shift_by_1.onnx", here, "kept.onnx")
  kept <- withr::with_dir(here, RSession$from_path("kept.onnx"))
  x <- shift_x[rep(1:4, 3), ]
  unlink(file.path(here, "model.onnx"))
  cluster <- parallelly::makeClusterPSOCK(2, rscript_startup = sprintf("setwd(%s)", deparse(elsewhere)), verbose = FALSE)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  # The workers of the file's plan are let go; the plan the file found comes back at its end.
  future::plan(future::cluster, workers = cluster)
  on.exit(future::plan(future::sequential), add = TRUE)
  expect_identical(unlist(on_workers(getwd)), rep(elsewhere, 2))
  expect_identical(predict(travelling, x, chunk_size = 5), x + 1)
  expect_identical(predict(kept, x, chunk_size = 5), x + 1)
  expect_s3_class(error_of(predict(from_path, x, chunk_size = 5)), "mivela_model_load_error")
  expect_chunks_match_serial()
})
