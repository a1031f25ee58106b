# Trying a runtime library before it is installed. The runtime is opened once per process and
# never closed, so the trial runs in a child R process: it loads the shipped example model with
# the candidate and runs it. The loader refuses versions older than 1.27, and foreign or
# damaged files, with a console warning that the child passes back.

check_script <- '
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(strsplit(args[[3]], .Platform$path.sep, fixed = TRUE)[[1]], .libPaths()))
Sys.setenv(ORT_DYLIB_PATH = args[[1]])
result <- tryCatch({
  session <- mivela::RSession$from_path(args[[2]])
  y <- session$run(list(x = matrix(c(1, 2, 3, 4, 5, 6), nrow = 2)))$y
  if (isTRUE(all.equal(y, c(4.5, 4.5, 10.5, 10.5)))) "ok" else paste("the example model gave", paste(y, collapse = " "))
}, error = conditionMessage)
cat("\nmivela-check:", result, "\n")
'

trial_timeout <- 300

# Why the runtime at `library` cannot serve, or NULL when it runs the example model correctly.
# The trial's files go into `dir`.
runtime_fault <- function(library, dir) {
  script <- file.path(dir, "check.R")
  writeLines(check_script, script)
  package_lib <- dirname(system.file(package = "mivela"))
  libs <- paste(unique(c(package_lib, .libPaths())), collapse = .Platform$path.sep)
  model <- system.file("extdata", "linear.onnx", package = "mivela")
  rscript <- file.path(R.home("bin"), "Rscript")
  output <- run_child(rscript, c("--vanilla", shQuote(script), shQuote(library), shQuote(model), shQuote(libs)),
                      dir, trial_timeout)
  status <- attr(output, "status")
  if (is.na(status)) return(sprintf("the R process trying it gave no answer within %d seconds", trial_timeout))
  answer <- trimws(sub("^mivela-check: ", "", grep("^mivela-check: ", output, value = TRUE)))
  if (identical(answer, "ok")) return(NULL)
  # The loader's own warning says why it refused the file; it comes before the error it causes.
  refusal <- grep("^Warning: ONNX Runtime initialization", output, value = TRUE)
  if (length(refusal) > 0) return(sub("^Warning: ", "", refusal[[1]]))
  if (length(answer) == 1) return(answer)
  # A library that opens but is damaged can crash the process that loads it.
  last <- utils::tail(output[nzchar(trimws(output))], 1)
  sprintf("the R process trying it ended without an answer (exit status %d%s)", status,
          if (length(last) == 1) paste0(", last words: ", trimws(last)) else "")
}

# Raises the refusal error unless the runtime at `library` works.
check_runtime <- function(library, archive_name, dir, platform) {
  fault <- runtime_fault(library, dir)
  if (is.null(fault)) return(invisible())
  mivela_stop(sprintf(paste0(
    "The ONNX Runtime library in %s was refused and nothing was replaced: %s\nUse an archive ",
    "of ONNX Runtime 1.27 or newer built for %s-%s."), archive_name, fault,
    platform$os, platform$cpu), "mivela_runtime_check_error")
}
