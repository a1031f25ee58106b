# One of the two independent processes predict.R starts to measure what this machine gives two
# processes that share nothing: score `rows` rows of the wide MLP serially, starting at the
# given wall-clock time (so both start together, after R and the model have loaded), and write
# the time it finished to `out`.
#
#   Rscript independent.R rows start_time out

library(mivela)
args <- commandArgs(trailingOnly = TRUE)
rows <- as.integer(args[[1]])
start <- as.double(args[[2]])
out <- args[[3]]

session <- RSession$from_path(file.path("..", "tests", "testthat", "fixtures", "wide_mlp.onnx"))
x <- matrix(((seq_len(rows * 64) - 1) %% 1000 - 500) / 250, rows, 64)
invisible(predict(session, x[1:10, , drop = FALSE]))
wait <- start - as.double(Sys.time())
if (wait < 0) stop("started too late: raise the head start in predict.R")
Sys.sleep(wait)
invisible(predict(session, x))
writeLines(format(as.double(Sys.time()), digits = 17), paste0(out, ".tmp"))
invisible(file.rename(paste0(out, ".tmp"), out))
