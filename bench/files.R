# predict_files(), side by side in one run (not run by CI: make bench-files):
#   - scaling: a compute-bound model (dense_deep.onnx of make-files-models.py: 16 features,
#     FILES_LAYERS hidden tanh layers of 64 units, 96 by default, about 0.8 MFLOP a row) on
#     ROWS rows x 16 doubles in 40 Parquet files, rows/s on 1, 2, 4 and 6 local mirai daemons and
#     on 3 hosts x 2 daemons (network namespaces made by netns-hosts.sh, the caller running
#     files-hosts.R; needs root and iproute2, skipped elsewhere), and the ratio to k times one
#     daemon's rows/s. Each setting runs ROUNDS times, interleaved, and the better is kept: the
#     machine is shared with other work, so the figures are a floor (the load average is printed
#     beside each).
#   - what reading and writing cost: the same files scored in one process with dense_light.onnx
#     (no hidden layer), against the deep model's time on one daemon;
#   - memory: VmHWM of the process that scored all ROWS rows itself, of this process (the caller
#     of the daemons) and of each daemon, against 4 x the batch's bytes + the model + 300 MB;
#   - what reading costs: 10^6 rows x 16 doubles in Parquet (nanoparquet, row groups of 65,536
#     rows) read whole and a row group at a time, and the same rows from CSV a batch at a time.
# The input files are made once, a row group at a time, and kept in `cache` (1.1 GB for 10^7
# rows); outputs are removed after each run.
#
#   Rscript files.R cache [rows] [rounds]

library(mivela)
args <- commandArgs(trailingOnly = TRUE)
cache <- args[[1]]
rows <- if (length(args) >= 2) as.numeric(args[[2]]) else 1e7
rounds <- if (length(args) >= 3) as.integer(args[[3]]) else 2L
dir <- tempfile("bench-files")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))

seconds <- function(expr) system.time(expr)[["elapsed"]]
peak <- function() as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", readLines("/proc/self/status"), value = TRUE))) * 1024
load_average <- function() strsplit(readLines("/proc/loadavg"), " ")[[1]][[1]]
mb <- function(bytes) sprintf("%.0f MB", bytes / 2^20)

# The inputs, made once: 40 files of rows / 40 rows x 16 doubles, row groups of `batch` rows,
# written a row group at a time; the marker is written last, so a run stopped while writing
# makes them again.
batch <- 65536L
input <- file.path(cache, sprintf("in-%.0f", rows))
if (!file.exists(file.path(input, ".complete"))) {
  unlink(input, recursive = TRUE)
  dir.create(input, recursive = TRUE)
  per_file <- ceiling(rows / 40)
  options <- nanoparquet::parquet_options(keep_row_groups = TRUE)
  for (k in 1:40) {
    file <- file.path(input, sprintf("part-%02d.parquet", k))
    for (first in seq(1, per_file, by = batch)) {
      part <- as.data.frame(matrix(runif(min(batch, per_file - first + 1) * 16), ncol = 16))
      if (first == 1) nanoparquet::write_parquet(part, file, options = options) else nanoparquet::append_parquet(part, file, options = options)
    }
  }
  writeLines("", file.path(input, ".complete"))
}
files <- sort(Sys.glob(file.path(input, "*.parquet")))
total <- 40 * ceiling(rows / 40)
deep <- file.path(cache, "dense_deep.onnx")
session <- onnx_session(deep, threads = 1)
bound <- function(model) 4 * batch * 16 * 8 + file.size(model) + 300 * 2^20

# k local daemons: rows/s once all are connected, and each daemon's VmHWM.
local_rate <- function(workers) {
  mirai::daemons(workers)
  on.exit(mirai::daemons(0))
  for (i in 1:300) { if (mirai::status()$connections == workers) break; Sys.sleep(0.1) }
  out <- tempfile("out", dir)
  took <- seconds(predict_files(session, files, out, batch_rows = batch, timeout = 600))
  unlink(out, recursive = TRUE)
  list(rate = total / took, daemons = unname(unlist(mirai::everywhere(list(peak = peak()), peak = peak)[])))
}

# 3 hosts x 2 daemons: a caller and three hosts as network namespaces (netns-hosts.sh), the
# caller running files-hosts.R.
hosts_rate <- function() {
  id <- sprintf("mvb%d", Sys.getpid() %% 100000)
  on.exit(system2("bash", c("netns-hosts.sh", "down", id)))
  if (system2("bash", c("netns-hosts.sh", "up", id), stdout = FALSE, stderr = FALSE) != 0) stop("the namespaces could not be made")
  result <- tempfile("hosts", dir, ".rds")
  status <- system2("timeout", c("900", "ip", "netns", "exec", paste0(id, "c"), file.path(R.home("bin"), "Rscript"), "files-hosts.R",
                                 id, deep, input, tempfile("out", dir), result, "5556", batch))
  if (status != 0 || !file.exists(result)) stop("the three-host round failed")
  seen <- readRDS(result)
  list(rate = seen$rows / seen$seconds, daemons = seen$daemons, caller = seen$caller)
}
can_make_hosts <- Sys.info()[["effective_user"]] == "root" && nzchar(Sys.which("ip"))

counts <- c(1, 2, 4, 6)
settings <- c(sprintf("%d daemon(s)", counts), if (can_make_hosts) "3 hosts x 2")
workers <- c(counts, if (can_make_hosts) 6)
rates <- matrix(NA, rounds, length(settings))
loads <- matrix("", rounds, length(settings))
daemon_peaks <- numeric()
host_caller_peak <- NA
for (round in seq_len(rounds)) for (k in seq_along(settings)) {
  loads[round, k] <- load_average()
  seen <- if (k <= length(counts)) local_rate(counts[[k]]) else hosts_rate()
  rates[round, k] <- seen$rate
  daemon_peaks <- c(daemon_peaks, seen$daemons)
  if (!is.null(seen$caller)) host_caller_peak <- max(host_caller_peak, seen$caller, na.rm = TRUE)
}
best <- apply(rates, 2, max)
cat(sprintf("scaling: %.0f rows x 16 doubles in 40 Parquet files (%s), batches of %d rows, dense_deep.onnx\n",
            total, mb(sum(file.size(files))), batch))
cat(sprintf("(%d cores, shared; uptime: %s)\n", parallel::detectCores(), trimws(system("uptime", intern = TRUE))))
for (k in seq_along(settings)) {
  cat(sprintf("  %-12s %8.0f rows/s  %5.2f x one daemon  %.2f of k x   rounds: %s (load %s)\n", settings[[k]], best[[k]],
              best[[k]] / best[[1]], best[[k]] / best[[1]] / workers[[k]],
              paste(sprintf("%.0f", rates[, k]), collapse = ", "), paste(loads[, k], collapse = ", ")))
}

# What reading, converting and writing cost: the light model in a process of its own, which
# also shows the VmHWM of a process that scores every row itself.
light <- file.path(cache, "dense_light.onnx")
alone <- callr::r(function(files, light, out, batch, peak) {
  library(mivela)
  session <- onnx_session(light, threads = 1)
  took <- system.time(predict_files(session, files, out, batch_rows = batch))[["elapsed"]]
  list(seconds = took, peak = peak())
}, list(files, light, tempfile("out", dir), batch, peak), libpath = .libPaths())
cat(sprintf("\nreading, converting and writing alone (dense_light.onnx, one process): %.1f s, %.0f rows/s;\n", alone$seconds, total / alone$seconds))
cat(sprintf("  the deep model on one daemon took %.1f s: scoring is %.0f%% of it\n", total / best[[1]],
            100 * (1 - alone$seconds / (total / best[[1]]))))

cat(sprintf("\nVmHWM (bound: 4 x the batch (%s) + the model + 300 MB = %s):\n", mb(batch * 16 * 8), mb(bound(deep))))
cat(sprintf("  a process scoring all %.0f rows itself (dense_light): %s\n", total, mb(alone$peak)))
cat(sprintf("  this process, the caller of the local daemons:      %s\n", mb(peak())))
if (!is.na(host_caller_peak)) cat(sprintf("  the caller in the namespaces:                      %s\n", mb(host_caller_peak)))
cat(sprintf("  the daemons (%d, each run): max %s, median %s\n", length(daemon_peaks), mb(max(daemon_peaks)), mb(stats::median(daemon_peaks))))
cat(sprintf("  within the bound: %s\n\n", all(c(alone$peak, peak(), host_caller_peak, daemon_peaks) < bound(deep), na.rm = TRUE)))

# Reading, last: reading a file whole would raise this process's VmHWM printed above.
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

