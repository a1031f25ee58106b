# SHA-256 of a 200 MB buffer: the library's paths (the program built from sha256.cpp) against
# digest::digest()'s sha256 and blake3 on the same bytes, timed in this run.
#   Rscript sha256.R <program> [megabytes] [passes]
args <- commandArgs(trailingOnly = TRUE)
program <- args[[1]]
megabytes <- if (length(args) > 1) as.integer(args[[2]]) else 200L
passes <- if (length(args) > 2) as.integer(args[[3]]) else 3L

bytes <- rep_len(as.raw(0:250), megabytes * 1e6)
# MB per wall second and per CPU second, each the best of the passes (the machine may be shared).
best_rate <- function(algo) {
  times <- vapply(seq_len(passes), function(i) {
    time <- system.time(hex <<- digest::digest(bytes, algo = algo, serialize = FALSE))
    c(wall = time[["elapsed"]], cpu = time[["user.self"]] + time[["sys.self"]])
  }, numeric(2))
  list(rate = megabytes / apply(times, 1, min), hex = hex)
}
digest_sha256 <- best_rate("sha256")
digest_blake3 <- best_rate("blake3")

lines <- strsplit(system2(program, c(megabytes, max(passes, 5L)), stdout = TRUE), " ")
field <- function(i) vapply(lines, `[[`, "", i)
native <- data.frame(path = field(1), wall = as.numeric(field(2)), cpu = as.numeric(field(3)), hex = field(4))
if (!all(native$hex == digest_sha256$hex)) stop("the library's digest differs from digest::digest()'s")

cat(sprintf("SHA-256 of %d MB, best of %d passes or more: MB per wall second and per CPU second,\n", megabytes, passes))
cat("each with its ratio to digest's sha256 and to digest's blake3 on the same clock\n")
cat(sprintf("  %-22s %10s %7s %7s %10s %7s %7s\n", "", "wall MB/s", "/sha256", "/blake3", "CPU MB/s", "/sha256", "/blake3"))
report <- function(name, rate) {
  cat(sprintf("  %-22s %10.1f %6.2fx %6.2fx %10.1f %6.2fx %6.2fx\n", name,
              rate[[1]], rate[[1]] / digest_sha256$rate[[1]], rate[[1]] / digest_blake3$rate[[1]],
              rate[[2]], rate[[2]] / digest_sha256$rate[[2]], rate[[2]] / digest_blake3$rate[[2]]))
}
for (i in seq_len(nrow(native))) report(paste("mivela", native$path[[i]]), c(native$wall[[i]], native$cpu[[i]]))
report("digest sha256", digest_sha256$rate)
report("digest blake3", digest_blake3$rate)
