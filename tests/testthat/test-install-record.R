# The record beside an installed library: a library that no longer matches it is not loaded (a
# truncated library crashes the process that opens it), and a record that cannot be written fails
# the install and keeps the library and record that were there.

test_that("a damaged default install is not loaded; the session says so and how to install it again", {
  skip_on_os("windows")
  skip_without_runtime()
  local_runtime_setting()
  archive <- real_archive("release")
  data_root <- empty_dir()
  installed <- file.path(data_root, "R", "mivela", "onnxruntime", platform$file)
  suppressMessages(install_onnx_runtime(dirname(installed), source = archive))
  intact <- file.path(empty_dir(), "intact.so")
  file.copy(installed, intact, copy.date = TRUE)
  restore <- function() file.copy(intact, installed, overwrite = TRUE, copy.date = TRUE)
  shorten <- function(size) {
    con <- file(installed, "r+b")
    seek(con, size, rw = "write")
    truncate(con)
    close(con)
  }
  size <- file.size(installed)
  sizes <- function(now) {
    sprintf("it has %s bytes, but %s were installed", format(now, big.mark = ",", scientific = FALSE), format(size, big.mark = ","))
  }
  cases <- list(
    list(what = "a library 1 MB shorter", damage = function() shorten(size - 2^20), damaged = sizes(size - 2^20)),
    list(what = "a library cut to 40 MB", damage = function() shorten(40e6), damaged = sizes(40e6)),
    list(what = "a library with other bytes", damage = function() {
      con <- file(installed, "r+b")
      seek(con, size %/% 2, rw = "write")
      writeBin(as.raw(1:64), con)
      close(con)
    }, damaged = "its content differs from what was installed"),
    # A new modification time alone (a copy, a backup tool) is no damage: the checksum decides.
    list(what = "a library touched", damage = function() Sys.setFileTime(installed, Sys.time() - 3600), damaged = FALSE)
  )
  for (case in cases) {
    restore()
    case$damage()
    result <- in_child(function(model) {
      startup <- character()
      withCallingHandlers(library(mivela), packageStartupMessage = function(m) {
        startup <<- c(startup, trimws(conditionMessage(m)))
        invokeRestart("muffleMessage")
      })
      on_load <- Sys.getenv("ORT_DYLIB_PATH")
      error <- tryCatch({ mivela::RSession$from_path(model); NULL }, error = identity)
      with_options <- tryCatch({ mivela::onnx_session(model); NULL }, error = identity)
      list(startup = startup, on_load = on_load, reason = attr(mivela::onnx_runtime_path(), "reason"),
           class = class(error), message = if (!is.null(error)) conditionMessage(error),
           with_options = if (!is.null(with_options)) list(class = class(with_options), message = conditionMessage(with_options)))
    }, list(model), c(R_USER_DATA_DIR = data_root, ORT_DYLIB_PATH = ""), timeout = 60)
    if (isFALSE(case$damaged)) {
      expect_identical(result$on_load, normalizePath(installed), label = case$what)
      expect_null(result$message, label = case$what)
      expect_null(result$with_options, label = case$what)
      next
    }
    expect_identical(result$on_load, "", label = case$what)
    expect_length(result$startup, 1)
    expect_match(result$startup, sprintf("The ONNX Runtime library %s was changed after it was installed (%s)",
                                         normalizePath(installed), case$damaged), fixed = TRUE, label = case$what)
    call <- sprintf("Install it again with install_onnx_runtime(source = %s).", deparse(archive))
    expect_match(result$startup, call, fixed = TRUE, label = case$what)
    expect_identical(result$reason, result$startup, label = case$what)
    expect_identical(result$class[1:2], c("mivela_damaged_runtime_error", "mivela_error"), label = case$what)
    expect_identical(result$message, result$startup, label = case$what)
    # onnx_session() says the same.
    expect_identical(result$with_options$class[1:2], c("mivela_damaged_runtime_error", "mivela_error"), label = case$what)
    expect_identical(result$with_options$message, result$startup, label = case$what)
  }

  # The call the message gives repairs the install, in the same session.
  shorten(size - 2^20)
  y <- in_child(function(model) {
    message <- tryCatch(mivela::RSession$from_path(model), error = conditionMessage)
    call <- sub("\\.$", "", sub("^.*Install it again with ", "", message))
    suppressMessages(eval(parse(text = paste0("mivela::", call))))
    mivela::RSession$from_path(model)$run(list(x = matrix(c(1, 2, 3, 4, 5, 6), nrow = 2)))$y
  }, list(model), c(R_USER_DATA_DIR = data_root, ORT_DYLIB_PATH = ""), timeout = 60)
  expect_identical(y, linear_y)
})

test_that("a record that cannot be written is reported and keeps the library and record that were there", {
  skip_on_os("windows")
  skip_without_runtime()
  full <- tempfile("full")
  file.symlink("/dev/full", full)
  expect_error(mivela:::write_file_checked(full, charToRaw("Version: 1.30.0\n")), "No space left on device",
               class = "mivela_destination_error")

  local_runtime_setting()
  dest <- empty_dir()
  suppressMessages(install_onnx_runtime(dest, source = real_archive("release")))
  before <- snapshot(dest)
  # Every record the install writes goes to a full disk.
  result <- in_child(function(dest, archive, full) {
    real <- mivela:::write_file_checked
    utils::assignInNamespace("write_file_checked", function(path, bytes) {
      if (file.exists(full) || nzchar(Sys.readlink(full))) unlink(full)
      file.symlink("/dev/full", full)
      real(if (endsWith(path, ".dcf")) full else path, bytes)
    }, "mivela")
    warnings <- character()
    error <- withCallingHandlers(
      tryCatch(mivela::install_onnx_runtime(dest, source = archive, force = TRUE, quiet = TRUE), error = identity),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    list(class = class(error), message = conditionMessage(error), warnings = warnings)
  }, list(dest, real_archive("npm"), full), timeout = 60)
  expect_identical(result$class[1:2], c("mivela_destination_error", "mivela_error"))
  expect_match(result$message, "No space left on device")
  expect_identical(result$warnings, character())
  expect_identical(snapshot(dest), before)
})
