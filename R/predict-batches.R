# A model with a fixed batch (a network exported without dynamic axes, say [1, 4]) takes any
# number of rows a batch at a time, the last batch filled up; the outputs are joined in order, as
# chunked scoring (R/predict-chunks.R) joins its chunks (R/predict-rows.R).

# The outputs for `inputs` (from model_input_values()), batch by batch when the model's batch is
# fixed and newdata has another number of rows; only outputs with one row per row of newdata
# can be had so (check_row_outputs()).
score_newdata <- function(session, inputs, signature, options) {
  batch <- inputs$batch
  if (!is.null(batch)) {
    rows <- inputs$dims[[1L]][[1L]]
    check_batch_fill(inputs, rows, batch)
    check_row_outputs(session, inputs, signature, options, seq_along(inputs$values), batch_parts(batch))
  }
  score_rows(session, inputs, options)
}

# What the refusals of outputs that cannot be joined say for runs of a fixed batch.
batch_parts <- function(batch) {
  rows <- format(batch, scientific = FALSE)
  list(what = sprintf("the runs of the model's fixed batch of %s rows cannot be joined", rows),
       fix = sprintf("Give newdata in batches of %s rows, or leave the output out with `outputs`.", rows))
}

# The last batch is filled up with copies of its last row, whose outputs are left out.
score_rows <- function(session, inputs, options) {
  batch <- inputs$batch
  if (is.null(batch)) return(native_predict(session, inputs$values, inputs$dims, options))
  # Every input has the batch as its first dimension (fit_declared_dims()), and the same rows.
  rows <- inputs$dims[[1L]][[1L]]
  # Checked again here, where chunks are scored.
  check_batch_fill(inputs, rows, batch)
  ranges <- row_ranges(rows, batch)
  kept <- ranges$counts
  parts <- lapply(seq_along(kept), function(k) {
    part <- rows_of(inputs, ranges$firsts[[k]] - 1 + filled_rows(kept[[k]], batch), options$layout)
    native_predict(session, part$values, part$dims, options)
  })
  join_rows(parts, kept, batch, options$layout, batch_parts(batch)$what)
}

# Filling up a batch copies rows in R. A fixed batch far larger than newdata (a size set for a
# dimension by mistake, such as 2^31 - 1) would copy until the system ends R, so filling up more
# than max(256 MiB, twice the data given) is refused before anything is copied. In doubles, so
# that no size overflows.
check_batch_fill <- function(inputs, rows, batch) {
  filled <- ceiling(rows / batch) * batch - rows
  if (filled <= 0) return(invisible())
  row_bytes <- sum(vapply(seq_along(inputs$values), function(i) {
    prod(as.numeric(inputs$dims[[i]][-1L])) * element_bytes(inputs$values[[i]])
  }, 0))
  # Each row copied, and its index.
  fill_bytes <- filled * (row_bytes + 8)
  if (fill_bytes <= max(256 * 2^20, 2 * rows * row_bytes)) return(invisible())
  input_stop(sprintf(paste(
    "The model takes a fixed batch of %s rows, which newdata's %s would be filled up to with %s copies",
    "of a row (%s); predict() fills up at most 256 MiB, or twice the data given. Give newdata in batches",
    "of %s rows, or load the model with another size for that dimension."),
    format(batch, scientific = FALSE, big.mark = ","), format(rows, big.mark = ","),
    format(filled, scientific = FALSE, big.mark = ","), format_bytes(fill_bytes), format(batch, scientific = FALSE)))
}

element_bytes <- function(value) switch(typeof(value), raw = 1, logical = , integer = 4, complex = 16, 8)

format_bytes <- function(bytes) format(structure(bytes, class = "object_size"), units = "auto", standard = "IEC", digits = 2L)
