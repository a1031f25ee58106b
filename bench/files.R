# predict_files(), side by side in one run (not run by CI: make bench-files):
#   - what reading costs: 10^6 rows x 16 doubles in Parquet (nanoparquet, row groups of 65,536
#     rows) read whole and a row group at a time, and the same rows from CSV a batch at a time;
#   - scaling: a compute-bound model (long_loop_rows.onnx, `steps` matrix steps per row) on
#     ROWS rows in 40 Parquet files, rows/s on 1, 2, 4 and 6 local mirai daemons, and the
#     ratio to k times one daemon's rows/s. The machine is shared with other work, so the
#     figures are a floor; each count of daemons runs twice, interleaved, and the better is kept.
#
#   Rscript files.R [rows] [steps]

library(mivela)
args <- commandArgs(trailingOnly = TRUE)
rows <- if (length(args) >= 1) as.numeric(args[[1]]) else 4000
steps <- if (length(args) >= 2) as.numeric(args[[2]]) else 20
fixtures <- file.path("..", "tests", "testthat", "fixtures")
dir <- tempfile("bench-files")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))

seconds <- function(expr) system.time(expr)[["elapsed"]]

# Reading.
n <- 1e6
group <- 65536L
path <- file.path(dir, "wide.parquet")
options <- nanoparquet::parquet_options(keep_row_groups = TRUE)
for (first in seq(1, n, by = group)) {
  part <- as.data.frame(matrix(runif(min(group, n - first + 1) * 16), ncol = 16))
  if (first == 1) nanoparquet::write_parquet(part, path, options = options) else nanoparquet::append_parquet(part, path, options = options)
}
csv <- file.path(dir, "wide.csv")
utils::write.csv(nanoparquet::read_parquet(path), csv, row.names = FALSE)
columns <- paste0("V", 1:16)
read_all <- function(batches) { while (!is.null(batches$next_batch())) NULL; batches$close() }
cat(sprintf("reading 10^6 rows x 16 doubles (Parquet %.0f MB, CSV %.0f MB):\n", file.size(path) / 2^20, file.size(csv) / 2^20))
cat(sprintf("  nanoparquet, whole file:            %6.2f s\n", seconds(nanoparquet::read_parquet(path))))
cat(sprintf("  nanoparquet, a row group at a time: %6.2f s\n", seconds(read_all(mivela:::file_batches(path, columns, group)))))
cat(sprintf("  CSV, %d lines at a time:         %6.2f s\n", group, seconds(read_all(mivela:::file_batches(csv, columns, group)))))

# Scaling.
session <- onnx_session(file.path(fixtures, "long_loop_rows.onnx"), threads = 1)
input <- file.path(dir, "in")
dir.create(input)
per_file <- ceiling(rows / 40)
files <- vapply(1:40, function(k) {
  file <- file.path(input, sprintf("part-%02d.parquet", k))
  nanoparquet::write_parquet(data.frame(id = seq_len(per_file) + (k - 1) * per_file, steps = steps), file)
  file
}, "")
rate <- function(workers) {
  mirai::daemons(workers)
  on.exit(mirai::daemons(0))
  out <- tempfile("out", dir)
  took <- seconds(predict_files(session, files, out, batch_rows = 256))
  unlink(out, recursive = TRUE)
  per_file * 40 / took
}
counts <- c(1, 2, 4, 6)
rates <- matrix(NA, 2, length(counts))
for (round in 1:2) for (k in seq_along(counts)) rates[round, k] <- rate(counts[[k]])
best <- apply(rates, 2, max)
cat(sprintf("\nscaling: %d rows of %g steps in 40 files, local mirai daemons (%d cores, shared):\n",
            per_file * 40, steps, parallel::detectCores()))
for (k in seq_along(counts)) {
  cat(sprintf("  %d daemon(s): %8.0f rows/s   %.2f x one daemon (%.2f of k x)\n", counts[[k]], best[[k]],
              best[[k]] / best[[1]], best[[k]] / best[[1]] / counts[[k]]))
}
