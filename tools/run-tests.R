# Runs the testthat suite against the installed package and prints a line
#   testthat: N passed, M failed, K skipped
# that tools/test-all.sh adds into the overall count. N counts passing
# expectations; M counts failed expectations plus tests that errored.
# Exits 1 when the suite could not run at all.

# Progress reporter stops after 10 failures by default; we want them all.
options(testthat.progress.max_fails = Inf, warn = 1)

dir <- "tests/testthat"
files <- if (dir.exists(dir)) list.files(dir, pattern = "^test.*\\.[rR]$") else character()
if (length(files) == 0) {
  message("run-tests: no test files under ", dir)
  cat("testthat: 0 passed, 0 failed, 0 skipped\n")
  quit(status = 0)
}

results <- tryCatch(
  testthat::test_dir(dir, package = "mivela", load_package = "installed",
                     reporter = "progress", stop_on_failure = FALSE),
  error = function(e) {
    message("run-tests: the suite did not run: ", conditionMessage(e))
    quit(status = 1)
  }
)

df <- as.data.frame(results)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", passed, failed, skipped))
