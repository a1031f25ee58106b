# predict() with the shapes real exports come in: token models, rank-0 inputs beside state fed
# back in a loop, a fixed batch, one input per column of a data frame, text of any rank.

test_that("a token model takes Int64 ids and mask, one row per text", {
  skip_without_runtime()
  encoder <- shipped_session("token_embedding")
  ids <- rbind(c(3L, 7L, 1L, 0L), c(4L, 2L, 0L, 0L))
  mask <- rbind(c(1L, 1L, 1L, 0L), c(1L, 1L, 0L, 0L))
  # Token v has the embedding (v, v %% 3); the output is their mean over the kept tokens.
  expected <- t(vapply(1:2, function(i) {
    kept <- ids[i, mask[i, ] == 1]
    c(mean(kept), mean(kept %% 3))
  }, c(0, 0)))
  scored <- predict(encoder, list(input_ids = ids, attention_mask = mask))
  expect_equal(scored$embedding, expected, tolerance = 1e-6)
  expect_identical(scored$tokens, c(3, 2))
  # Doubles holding whole numbers are ids too; the transposed ids would give other rows.
  expect_identical(predict(encoder, list(input_ids = ids + 0, attention_mask = mask)), scored)
})

test_that("a rank-0 input takes a single value, and state fed back from one call to the next", {
  skip_without_runtime()
  session <- fixture_session("streaming_state")
  state <- array(0, c(2, 1, 4))
  expected_state <- state
  for (chunk in 1:3) {
    audio <- matrix(c(0.5, 1, 1.5, 2) * chunk, 1)
    scored <- predict(session, list(audio = audio, state = state, sr = 8000L))
    expected_state <- expected_state / 2 + mean(audio) * 8000 / 16000
    expect_equal(scored$state_out, expected_state, tolerance = 1e-6)
    expect_equal(scored$probability, matrix(sum(expected_state), 1, 1), tolerance = 1e-6)
    state <- scored$state_out
  }
  # A double holding a whole number is the same. Two values are not a scalar: the runtime
  # refuses them (a model that states no shape reads as rank 0 too, so mivela lets them go).
  expect_identical(predict(session, list(audio = audio, state = state, sr = 8000))$state_out,
                   predict(session, list(audio = audio, state = state, sr = 8000L))$state_out)
  expect_s3_class(error_of(predict(session, list(audio = audio, state = state, sr = c(8000L, 16000L)))), "mivela_error")
})

test_that("a model with a fixed batch scores any number of rows, batch by batch, in order", {
  skip_without_runtime()
  relu <- fixture_session("fixed_1x3")      # [1, 3] -> [1, 3]
  x <- matrix(c(-1, 2, -3, 4, 5, -6, 7, -8, 9, 0, 1, -2), 4)
  expect_identical(predict(relu, x), pmax(x, 0))
  three <- fixture_session("fixed_batch_3")  # [3, 2] -> [3]: y = x %*% c(1, 10)
  for (rows in c(3, 5, 7, 1)) {
    x <- matrix(seq_len(2 * rows) - 4, rows)
    expect_identical(predict(three, x), as.vector(x %*% c(1, 10)), info = rows)
  }
  # Chunks of rows that are not whole batches are filled the same way on each worker.
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  x <- matrix(seq_len(16) / 4, 8)
  expect_identical(predict(three, x, chunk_size = 3), as.vector(x %*% c(1, 10)))
  # Other dimensions must still fit.
  expect_s3_class(error_of(predict(three, matrix(1, 4, 3))), "mivela_input_validation_error")
})

test_that("a fixed batch far larger than newdata is refused before it is filled up", {
  skip_without_runtime()
  # In a child process whose R may take 1 GB: filling the batch up would take 64 GB and more,
  # and a regression would end there, not in the system's out-of-memory killer.
  seen <- in_child(function(model) {
    mem.maxVSize(1024)
    library(mivela)
    # A size set for the batch by mistake, and a record that carries a size no R index can.
    record <- mivela:::call_native(.Call(mivela:::mivela_session_record, onnx_session(model)))
    record$options$dimensions <- c(batch = 2^53)
    sessions <- list(onnx_session(model, dimensions = c(batch = 2147483647)), mivela:::call_native(.Call(mivela:::mivela_session_unloaded, record)))
    lapply(sessions, function(session) {
      error <- tryCatch(predict(session, matrix(1, 2, 3)), error = identity)
      list(class = class(error), message = conditionMessage(error))
    })
  }, list(model = system.file("extdata", "linear.onnx", package = "mivela")))
  for (error in seen) {
    expect_identical(error$class, c("mivela_input_validation_error", "mivela_error", "error", "condition"), label = error$message)
    expect_match(error$message, "The model takes a fixed batch of [0-9,]+ rows, which newdata's 2 would be filled up to")
  }
  expect_match(seen[[1]]$message, "2,147,483,645 copies of a row (64 GiB); predict() fills up at most 256 MiB", fixed = TRUE)
  # A fixed batch of 32 scores one image.
  x <- array(seq_len(24) / 8, c(1, 2, 3, 4))
  expect_identical(predict(onnx_session(fixture("nchw_conv.onnx"), dimensions = c(N = 32)), x),
                   predict(fixture_session("nchw_conv"), x))
  # The limit: 256 MiB of rows copied, or twice the data given.
  fill <- function(rows, width, batch) {
    inputs <- list(values = list(0), dims = list(c(rows, width)))
    is.null(error_of(mivela:::check_batch_fill(inputs, rows, batch)))
  }
  cases <- list(
    list(rows = 1, width = 3 * 224 * 224, batch = 32, fits = TRUE),     # 31 images: 37 MB
    list(rows = 1, width = 3 * 224 * 224, batch = 256, fits = FALSE),   # 255 images: 307 MB
    list(rows = 2^20, width = 100, batch = 2^21, fits = TRUE),          # 2^20 rows: the size of the data
    list(rows = 2^20, width = 100, batch = 2^22, fits = FALSE),         # three times the data
    list(rows = 2, width = 3, batch = 2^53, fits = FALSE)
  )
  for (case in cases) expect_identical(fill(case$rows, case$width, case$batch), case$fits, label = deparse(case))
})

test_that("a data frame goes column by column to inputs named like its columns", {
  skip_without_runtime()
  session <- fixture_session("tabular_columns")  # score = sepal_length + 10 sepal_width + 100 code(species)
  frame <- data.frame(other = c("x", "y", "z"), species = factor(c("virginica", "setosa", "versicolor")),
                      sepal_width = c(3.25, 2.5, 3), sepal_length = c(5.5, 6.25, 4.75), row.names = c("a", "b", "c"))
  code <- c(setosa = 1, versicolor = 2, virginica = 3)[as.character(frame$species)]
  expected <- matrix(unname(frame$sepal_length + 10 * frame$sepal_width + 100 * code), 3, 1, dimnames = list(c("a", "b", "c"), NULL))
  expect_identical(predict(session, frame), expected)
  frame$species <- as.character(frame$species)
  expect_identical(predict(session, frame), expected)

  error <- error_of(predict(session, frame[c("sepal_length", "sepal_width")]))
  expect_s3_class(error, "mivela_input_validation_error")
  expect_match(conditionMessage(error), "newdata lacks the column(s) 'species'", fixed = TRUE)
  # Row names are kept as data.matrix() keeps them: those that are not just the row numbers.
  expect_identical(rownames(predict(session, frame[c("c", "a"), ])), c("c", "a"))
  expect_null(rownames(predict(session, data.frame(frame, row.names = NULL))))
  frame$species[2] <- NA
  expect_match(conditionMessage(error_of(predict(session, frame))), "Input 'species' cannot be sent as String: element [2, 1] is NA", fixed = TRUE)
  expect_identical(predict(session, frame, na_string = "versicolor")[2, 1], c(b = 6.25 + 25 + 200))
})

test_that("text goes with any number of dimensions", {
  skip_without_runtime()
  session <- fixture_session("string_column")  # [n, 1]: a = 1, b = 2, "NA" = 3, "" = 4, else -1
  expect_identical(predict(session, matrix(c("b", "a", "zz"), 3)), matrix(c(2, 1, -1), 3))
  expect_identical(predict(session, c("b", "", "NA")), matrix(c(2, 4, 3), 3))
  expect_identical(predict(session, factor(c("a", "b"))), matrix(c(1, 2), 2))
})
