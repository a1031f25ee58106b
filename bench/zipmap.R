# A classifier as converters export it (an Int64 label and a ZipMap of class -> probability)
# against the same pipeline exported without the ZipMap (the probability tensor itself), on
# 100k rows of a tree ensemble (100 trees of depth 6) and of a linear classifier, 10 features
# and 3 classes, with predict() on sessions of onnx_session(), which load a classifier without
# a ZipMap that only feeds an output. For reference, the ZipMap model on a session of
# RSession$from_path(), which keeps it and converts the sequence of maps. Not run by CI: `make
# bench` (see the Makefile).
#
#   Rscript zipmap.R <folder of the models> [pairs]
#
# The sides take turns, batch after batch, the first of a pair alternating; each ratio is taken
# within a pair, then the median over the pairs.

library(mivela)
source("timing.R")

args <- commandArgs(trailingOnly = TRUE)
folder <- args[[1]]
pairs <- if (length(args) >= 2) as.integer(args[[2]]) else 9L
rows <- 1e5
X <- matrix(((seq_len(rows * 10) - 1) %% 1000 - 500) / 250, rows, 10)

row_of <- function(name) {
  path <- function(suffix) file.path(folder, paste0(name, suffix, ".onnx"))
  zipmap <- onnx_session(path("_zipmap"))
  plain <- onnx_session(path(""))
  kept <- RSession$from_path(path("_zipmap"))
  expected <- predict(kept, X)
  # Two threads sum a tree ensemble's votes in another order than from_path()'s one: float rounding.
  stopifnot(isTRUE(all.equal(predict(zipmap, X), expected, tolerance = 1e-5)),
            all.equal(unname(predict(plain, X)$probabilities), unname(expected$probabilities[, c("0", "1", "2")]), tolerance = 1e-5))
  sides <- list(zipmap = function() predict(zipmap, X), plain = function() predict(plain, X),
                from_path = function() predict(kept, X))
  # Batches of about a quarter of a second, so that a fast model's times are not all noise.
  calls <- max(1L, as.integer(0.25 / max(time_batch(sides$plain, 1)[["wall"]], 1e-4)))
  times <- matrix(NA_real_, pairs, length(sides), dimnames = list(NULL, names(sides)))
  for (pair in seq_len(pairs)) {
    order <- if (pair %% 2) seq_along(sides) else rev(seq_along(sides))
    for (i in order) times[pair, i] <- time_batch(sides[[i]], calls)[["wall"]]
  }
  data.frame(model = name, without_zipmap_s = median(times[, "plain"]), zipmap_s = median(times[, "zipmap"]),
             ratio = median(times[, "zipmap"] / times[, "plain"]),
             from_path_zipmap_s = median(times[, "from_path"]),
             from_path_ratio = median(times[, "from_path"] / times[, "plain"]))
}

table <- rbind(row_of("tree_ensemble"), row_of("linear_classifier"))
cat(sprintf("ZipMap against the same pipeline without it, predict() on %d rows, median of %d pairs\n", rows, pairs))
print(format(table, digits = 3), row.names = FALSE)
cat("ratio: onnx_session() with the ZipMap model over without it (target <= 1.3);",
    "from_path_ratio: RSession$from_path(), which keeps the ZipMap, over the same.\n")
