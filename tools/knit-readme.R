# Knits README.Rmd with the installed package. With --check, knits into a temporary folder and
# compares the result with the committed README.md, printing the difference, and its size with
# the README's limit of 15 KB; the summary line counts both as one test.
args <- commandArgs(trailingOnly = TRUE)
check <- "--check" %in% args
target <- setdiff(args, "--check")[1]
out <- if (check) tempfile("readme-") else dirname(normalizePath(target))
dir.create(out, showWarnings = FALSE)
knitted <- rmarkdown::render("README.Rmd", output_file = "README.md", output_dir = out,
                             intermediates_dir = tempdir(), quiet = TRUE, envir = new.env())
size <- file.size(knitted)
if (!check) {
  cat(sprintf("readme: %s, %d bytes\n", target, size))
  quit(status = 0)
}
same <- identical(readLines(knitted, warn = FALSE), readLines(target, warn = FALSE))
if (!same) {
  cat("readme: the committed README.md is not what README.Rmd knits to; run make readme and commit it:\n")
  system2("diff", c("-u", shQuote(target), shQuote(knitted)))
}
small <- size <= 15 * 1024
if (!small) cat(sprintf("readme: README.md is %d bytes, more than 15 KB\n", size))
cat(sprintf("readme: %d bytes\n", size))
cat(sprintf("%d passed, %d failed\n", same && small, !(same && small)))
quit(status = if (same && small) 0 else 1)
