# Chunked predict() on plan(multisession, workers = 2), side by side in one run:
#   - what a call sends to the workers once they hold the model: the scoring function's
#     serialized size (its globals, the data chunks excluded) with a 10 MB model (large-model.py),
#     against the model's size, on the first call (key, then the bytes for the chunks that
#     missed) and on the second (the key alone);
#   - bench/conv.R's conv_net on a batch of images: chunked on the two workers against serial
#     one-thread sessions here, RSession$from_path() and onnx_session(threads = 1) (target >= 1.6x);
#   - a tiny model (iris_logreg) on 100,000 rows (a few hundredths of a second), where chunks
#     cannot pay: the chunked call (scored here once an earlier call measured how little work it
#     is) against a serial one (target <= 1.5x), and the chunks forced onto the workers
#     (mivela.chunk_min_seconds = 0).
# Timings are medians over interleaved rounds (the first of a round rotating), each ratio taken
# within a round. Not run by CI: `make bench` (see the Makefile).
#
#   Rscript chunks.R [pairs]

library(mivela)

fixtures <- file.path("..", "tests", "testthat", "fixtures")

# Serialized sizes of the scoring functions that future_lapply() is given during `expr`.
sent_sizes <- function(expr) {
  sizes <- new.env()
  sizes$bytes <- numeric()
  trace("future_lapply", where = asNamespace("future.apply"), print = FALSE, tracer = bquote({
    assign("bytes", c(get("bytes", .(sizes)), length(serialize(FUN, NULL))), .(sizes))
  }))
  on.exit(untrace("future_lapply", where = asNamespace("future.apply")))
  force(expr)
  sizes$bytes
}

compare_sent <- function() {
  file <- tempfile("large-10mb-", fileext = ".onnx")
  on.exit(unlink(file))
  if (system2("/usr/bin/python3", c("large-model.py", 10, file)) != 0) stop("large-model.py could not make the model")
  session <- onnx_session(file)
  index <- c(0, 1, 2, 3)
  # So little work would be scored here after the first call: the chunks are sent all the same.
  withr::local_options(mivela.chunk_min_seconds = 0)
  first <- sent_sizes(predict(session, index, chunk_size = 2))
  second <- sent_sizes(predict(session, index, chunk_size = 2))
  size <- file.size(file)
  data.frame(call = c("first (key, then bytes)", "second"), model_mb = size / 2^20,
             sent_kb = c(paste(round(first / 1024, 1), collapse = " + "), paste(round(second / 1024, 1), collapse = " + ")),
             percent_of_model = c(100 * sum(first) / size, 100 * sum(second) / size))
}

# Seconds per call of each side of `sides` (functions), `calls` calls in a row, over interleaved
# rounds.
pair_times <- function(sides, pairs, calls = 1) {
  times <- matrix(0, pairs, length(sides), dimnames = list(NULL, names(sides)))
  for (k in seq_len(pairs)) {
    order <- names(sides)[(seq_along(sides) + k - 2) %% length(sides) + 1]
    for (side in order) times[k, side] <- system.time(for (i in seq_len(calls)) sides[[side]]())[["elapsed"]] / calls
  }
  times
}

compare_conv <- function(pairs, images = 32) {
  model <- file.path(fixtures, "conv_net.onnx")
  batch <- array(((seq_len(images * 3 * 224 * 224) - 1) %% 1000 - 500) / 250, c(images, 3, 224, 224))
  from_path <- RSession$from_path(model)
  one_thread <- onnx_session(model, threads = 1)
  chunked <- onnx_session(model)
  expected <- predict(one_thread, batch)
  stopifnot(all.equal(predict(chunked, batch, chunk_size = images / 2), expected, tolerance = 1e-5),  # loads the workers
            all.equal(predict(from_path, batch), expected, tolerance = 1e-5))
  times <- pair_times(list(from_path = function() predict(from_path, batch),
                           one_thread = function() predict(one_thread, batch),
                           chunked = function() predict(chunked, batch, chunk_size = images / 2)), pairs)
  data.frame(case = sprintf("conv_net, %d images", images), from_path_s = median(times[, "from_path"]),
             one_thread_s = median(times[, "one_thread"]), chunked_s = median(times[, "chunked"]),
             speedup_from_path = median(times[, "from_path"] / times[, "chunked"]),
             speedup_one_thread = median(times[, "one_thread"] / times[, "chunked"]), target = ">= 1.6")
}

compare_tiny <- function(pairs, rows = 100000) {
  session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"), threads = 1)
  x <- as.matrix(iris[rep_len(seq_len(150), rows), 1:4])
  expected <- predict(session, x)
  forced <- function() withr::with_options(list(mivela.chunk_min_seconds = 0), predict(session, x, chunk_size = rows / 2))
  stopifnot(identical(forced(), expected), identical(predict(session, x, chunk_size = rows / 2), expected))
  # Ten calls a side in a row: one call takes a few milliseconds.
  times <- pair_times(list(serial = function() predict(session, x),
                           chunked = function() predict(session, x, chunk_size = rows / 2),
                           forced = forced), pairs, calls = 10)
  data.frame(case = sprintf("iris_logreg, %d rows", rows), serial_s = median(times[, "serial"]),
             chunked_s = median(times[, "chunked"]), ratio = median(times[, "chunked"] / times[, "serial"]),
             forced_s = median(times[, "forced"]), forced_ratio = median(times[, "forced"] / times[, "serial"]),
             target = "<= 1.5")
}

benchmark <- function(pairs) {
  cat(sprintf("Chunked predict() on plan(multisession, workers = 2); load averages at the start: %s\n",
              paste(readLines("/proc/loadavg"), collapse = " ")))
  future::plan(future::multisession, workers = 2)
  on.exit(future::plan(future::sequential))
  cat("\nSent to the workers besides the data chunks (serialized scoring function), 10 MB model; target for\n",
      "the second call: under 1% of the model\n", sep = "")
  print(format(compare_sent(), digits = 3), row.names = FALSE)
  cat("\nconv_net: serial one-thread sessions here (RSession$from_path(), onnx_session(threads = 1)) against\n",
      "chunks of half the batch on the two workers (speedup = serial / chunked, per pair)\n", sep = "")
  print(format(compare_conv(pairs), digits = 3), row.names = FALSE)
  cat("\nA tiny model: chunked (scored here, as earlier calls measured too little work for chunks) and\n",
      "forced onto the workers, against serial (ratios = chunked / serial, per pair)\n", sep = "")
  print(format(compare_tiny(pairs), digits = 3), row.names = FALSE)
  cat(sprintf("load averages at the end: %s\n", paste(readLines("/proc/loadavg"), collapse = " ")))
}

args <- commandArgs(trailingOnly = TRUE)
benchmark(pairs = if (length(args) >= 1) as.integer(args[[1]]) else 15L)
