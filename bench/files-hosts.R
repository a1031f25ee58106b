# The caller of files.R's three-host round, run inside the caller's network namespace that
# files.R made: two mirai daemons in each of the hosts' namespaces dial it, the files are scored
# once they are all connected, and the rows/s and each process's VmHWM are saved to `result`.
#
#   Rscript files-hosts.R id model input output result port batch_rows

library(mivela)
a <- commandArgs(TRUE)
id <- a[[1]]
model <- a[[2]]
input <- a[[3]]
out <- a[[4]]
result <- a[[5]]
port <- as.integer(a[[6]])
batch <- as.integer(a[[7]])
peak <- function() as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", readLines("/proc/self/status"), value = TRUE))) * 1024

session <- onnx_session(model, threads = 1)
mirai::daemons(url = sprintf("tcp://0.0.0.0:%d", port))
pids <- unlist(lapply(rep(1:3, each = 2), function(h) {
  cmd <- sprintf("ip netns exec %sh%d %s -e 'mirai::daemon(\"tcp://10.78.%d.1:%d\")' >/dev/null 2>&1 & echo $!",
                 id, h, shQuote(file.path(R.home("bin"), "Rscript")), h, port)
  system(cmd, intern = TRUE)
}))
for (i in 1:300) { if (mirai::status()$connections == 6L) break; Sys.sleep(0.1) }
if (mirai::status()$connections != 6L) stop("the six daemons did not connect")
files <- sort(list.files(input, pattern = "[.]parquet$", full.names = TRUE))
took <- system.time(done <- predict_files(session, files, out, batch_rows = batch, timeout = 600))[["elapsed"]]
daemon_peaks <- unlist(mirai::everywhere(list(peak = peak()), peak = peak)[])
mirai::daemons(0)
system(paste("kill", paste(pids, collapse = " ")), ignore.stderr = TRUE)
unlink(out, recursive = TRUE)
saveRDS(list(rows = sum(done$rows), seconds = took, caller = peak(), daemons = unname(daemon_peaks)), result)
