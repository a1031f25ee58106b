# predict() of newdata in parts (chunks on a future plan, runs of a fixed batch): outputs are
# joined only when they are shown to have one row per row, by the batch's symbol or, where the
# model does not say, by the first two rows scored together and each alone; the rest is refused.

row_x <- matrix(c(1, 5, 2, 3, 4, 0, 7, 1, 2, 6, 1, 9), 6)  # row_outputs: x [batch, ?]
batch_x <- matrix(c(1, 4, -2, 8, 5, 3, 0, 2, 7, 1), 5)       # fixed_batch_centered: x [3, 2]

test_that("outputs that are not one row per row are refused in chunks and in fixed batches, before anything is scored", {
  skip_without_runtime()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  cases <- list(
    # [?, ?]: the model does not say; the first two rows scored together tell.
    list("row_outputs", row_x, 3, "t", "Output 't' (Float32 [?, ?]) does not have one row per row of newdata (the model does not say"),
    list("row_outputs", row_x, 3, "centered", "Output 'centered' (Float32 [?, ?]) does not have one row per row of newdata (the model does not say"),
    # [batch, batch]: its columns are rows too.
    list("row_outputs", row_x, 3, "gram", "Output 'gram' (Float32 [batch, batch]) does not have one row per row of newdata, so chunks"),
    list("fixed_batch_centered", batch_x, NULL, "centered", "Output 'centered' (Float32 [3, 2]) does not have one row per row of newdata (the model does not say"),
    list("fixed_batch_centered", batch_x, 2, "centered", "Output 'centered' (Float32 [3, 2]) does not have one row per row"),
    list("fixed_batch_centered", batch_x, NULL, "t", "Output 't' (Float32 [2, 3]) does not have one row per row of newdata, so the runs of the model's fixed batch of 3 rows")
  )
  for (case in cases) {
    session <- fixture_session(case[[1]])
    seen <- tryCatch(predict(session, case[[2]], chunk_size = case[[3]], outputs = case[[4]]), error = identity)
    expect_s3_class(seen, c("mivela_chunk_error", "mivela_error"))
    expect_true(startsWith(conditionMessage(seen), case[[5]]), label = conditionMessage(seen))
  }
})

test_that("outputs shown to be one row per row are joined, and give the serial result", {
  skip_without_runtime()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  rows <- fixture_session("row_outputs")
  # label [?]: the model does not say, and the first two rows scored together and alone agree.
  expect_identical(predict(rows, row_x, chunk_size = 4, outputs = "label"), max.col(row_x, "first") - 1)
  # A fixed batch filled up with copies of the last row: y [3] is shown per row.
  three <- fixture_session("fixed_batch_centered")
  expect_identical(predict(three, batch_x, outputs = "y"), as.vector(batch_x %*% c(1, 10)))
  expect_identical(predict(three, batch_x, outputs = "y", chunk_size = 2), as.vector(batch_x %*% c(1, 10)))
  # A single row needs nothing joined: an output of its rows comes back as scored alone.
  expect_identical(predict(three, batch_x[1, , drop = FALSE], outputs = c("y", "centered")),
                   list(y = sum(batch_x[1, ] * c(1, 10)), centered = matrix(0, 1, 2)))
  expect_identical(predict(rows, row_x[1, , drop = FALSE], chunk_size = 1, outputs = c("label", "centered")),
                   list(label = max.col(row_x[1, , drop = FALSE], "first") - 1, centered = matrix(0, 1, 2)))
})
