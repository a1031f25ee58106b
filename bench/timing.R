# Timing shared by the benchmark scripts.

cpu_seconds <- function() {
  times <- proc.time()
  times[["user.self"]] + times[["sys.self"]]
}

# Wall-clock and CPU seconds per call over one batch of calls.
time_batch <- function(call, calls) {
  wall <- Sys.time()
  cpu <- cpu_seconds()
  for (i in seq_len(calls)) call()
  c(wall = as.double(Sys.time() - wall, units = "secs"), cpu = cpu_seconds() - cpu) / calls
}
