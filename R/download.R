# Downloading an archive with utils::download.file(), and saying why a download failed: the
# server's answer, R's timeout, or the network.

# R's own default of the option `timeout`. A runtime archive is large, so the download allows an
# hour unless the user chose a timeout of their own.
r_default_timeout <- 60

download_timeout <- function(timeout = getOption("timeout")) {
  if (is.null(timeout) || identical(as.numeric(timeout), as.numeric(r_default_timeout))) 3600 else timeout
}

# What went wrong in a failed download, from the warnings and the error download.file() gave.
download_failure_text <- function(url, problems, timeout) {
  texts <- vapply(problems, conditionMessage, "")
  status <- regmatches(texts, regexec("status was '([0-9]{3}[^']*)'", texts))
  status <- unlist(lapply(status, function(found) if (length(found) == 2L) found[[2L]]))
  if (length(status)) {
    return(sprintf(paste0(
      "Could not download %s: the server answered %s. Check the URL (and the version it names), ",
      "or download the archive another way and run install_onnx_runtime(source = \"<path of the archive>\")."),
      url, status[[1L]]))
  }
  if (any(grepl("Timeout of [0-9]+ seconds was reached|timed out", texts))) {
    return(sprintf(paste0(
      "Could not download %s: no data came for %s seconds, the time R's option `timeout` allows. ",
      "Raise it, for example options(timeout = 3600), or download the archive another way and run ",
      "install_onnx_runtime(source = \"<path of the archive>\")."), url, format(timeout)))
  }
  sprintf(paste0(
    "Could not download %s: %s\nCheck the network connection (and proxy settings); or fetch the ",
    "runtime with npm, through its own registry and proxy settings: install_onnx_runtime(source = \"npm\"); ",
    "or download the archive another way and run install_onnx_runtime(source = \"<path of the archive>\")."),
    url, paste(unique(texts), collapse = "; "))
}

download_archive <- function(url, dest, quiet) {
  timeout <- download_timeout()
  old <- options(timeout = timeout)
  on.exit(options(old))
  problems <- list()
  status <- tryCatch(withCallingHandlers(
    utils::download.file(url, dest, mode = "wb", quiet = quiet),
    warning = function(w) {
      problems[[length(problems) + 1L]] <<- w
      invokeRestart("muffleWarning")
    }), error = function(e) {
      problems[[length(problems) + 1L]] <<- e
      NA
    })
  if (identical(status, 0L) && file.exists(dest)) return(dest)
  unlink(dest)
  if (length(problems) == 0L) problems <- list(simpleError(sprintf("the download ended with status %s", format(status))))
  mivela_stop(download_failure_text(url, problems, timeout), "mivela_download_error", problems[[length(problems)]])
}
