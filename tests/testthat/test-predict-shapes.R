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

test_that("a data frame goes column by column to inputs named like its columns", {
  skip_without_runtime()
  session <- fixture_session("tabular_columns")  # score = sepal_length + 10 sepal_width + 100 code(species)
  frame <- data.frame(other = c("x", "y", "z"), species = factor(c("virginica", "setosa", "versicolor")),
                      sepal_width = c(3.25, 2.5, 3), sepal_length = c(5.5, 6.25, 4.75), row.names = c("a", "b", "c"))
  code <- c(setosa = 1, versicolor = 2, virginica = 3)[as.character(frame$species)]
  expected <- matrix(unname(frame$sepal_length + 10 * frame$sepal_width + 100 * code), 3, 1)
  expect_identical(predict(session, frame), expected)
  frame$species <- as.character(frame$species)
  expect_identical(predict(session, frame), expected)

  error <- error_of(predict(session, frame[c("sepal_length", "sepal_width")]))
  expect_s3_class(error, "mivela_input_validation_error")
  expect_match(conditionMessage(error), 'newdata lacks the column(s) "species"', fixed = TRUE)
  frame$species[2] <- NA
  expect_match(conditionMessage(error_of(predict(session, frame))), "Input 'species' cannot be sent as String: element [2, 1] is NA", fixed = TRUE)
  expect_identical(predict(session, frame, na_string = "versicolor")[2, 1], 6.25 + 25 + 200)
})

test_that("text goes with any number of dimensions", {
  skip_without_runtime()
  session <- fixture_session("string_column")  # [n, 1]: a = 1, b = 2, "NA" = 3, "" = 4, else -1
  expect_identical(predict(session, matrix(c("b", "a", "zz"), 3)), matrix(c(2, 1, -1), 3))
  expect_identical(predict(session, c("b", "", "NA")), matrix(c(2, 4, 3), 3))
  expect_identical(predict(session, factor(c("a", "b"))), matrix(c(1, 2), 2))
})
