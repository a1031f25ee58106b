# Fetching the archive: downloads keep a timeout the user chose and say what failed (the server's
# answer, the timeout, a missing file), and npm's own words and resolved version come through.
# The server is a small R process on the loopback interface; npm is a shell script.

# An HTTP server in a child process: a path with "stall" in it gets no answer at all, any other a
# 404. Returns the process and the URL of a path.
start_server <- function() {
  port_file <- tempfile()
  process <- callr::r_bg(function(port_file) {
    for (port in sample(20000:40000, 50)) {
      socket <- tryCatch(serverSocket(port), error = function(e) NULL)
      if (!is.null(socket)) break
    }
    writeLines(as.character(port), port_file)
    held <- list()
    repeat {
      con <- socketAccept(socket, blocking = TRUE, open = "r+b")
      if (grepl("stall", readLines(con, n = 1))) {
        held[[length(held) + 1]] <- con
        next
      }
      writeLines(c("HTTP/1.1 404 Not Found", "Content-Length: 9", "Connection: close", "", "not found"), con, sep = "\r\n")
      close(con)
    }
  }, args = list(port_file))
  deadline <- Sys.time() + 30
  while (!file.exists(port_file) && Sys.time() < deadline) Sys.sleep(0.05)
  port <- readLines(port_file)
  list(process = process, url = function(path) sprintf("http://127.0.0.1:%s/%s", port, path))
}

# An npm on the PATH that runs `lines` (shell) and logs its arguments, until the test ends.
local_npm <- function(lines, envir = parent.frame()) {
  dir <- empty_dir()
  writeLines(c("#!/bin/sh", sprintf("echo \"$*\" >> '%s'", file.path(dir, "npm.log")), lines), file.path(dir, "npm"))
  Sys.chmod(file.path(dir, "npm"), "755")
  local_env(c(PATH = paste(dir, Sys.getenv("PATH"), sep = .Platform$path.sep), R_USER_CACHE_DIR = empty_dir()), envir = envir)
  file.path(dir, "npm.log")
}

test_that("a failed download says what failed, within the timeout the user set", {
  skip_on_os("windows")
  expect_identical(vapply(c(60, 10, 7200), mivela:::download_timeout, 0), c(3600, 10, 7200))
  server <- start_server()
  defer(function() server$process$kill(), environment())
  missing <- file.path(empty_dir(), "onnxruntime.tgz")
  cases <- list(
    list(source = server$url("stall/onnxruntime.tgz"), class = "mivela_download_error",
         text = "no data came for 2 seconds, the time R's option `timeout` allows"),
    list(source = server$url("v9.9.9/onnxruntime.tgz"), class = "mivela_download_error",
         text = "the server answered 404 Not Found. Check the URL (and the version it names)"),
    list(source = file_url(missing), class = "mivela_source_error",
         text = sprintf("There is no archive file at '%s'", file_url(missing))),
    # No server at all, as offline: npm, which may reach its registry another way, is named.
    list(source = "http://127.0.0.1:1/onnxruntime.tgz", class = "mivela_download_error", network = TRUE,
         text = 'Check the network connection (and proxy settings); or fetch the runtime with npm, through its own registry and proxy settings: install_onnx_runtime(source = "npm"); or download')
  )
  dest <- empty_dir()
  # In a child process with a deadline: a download that ignored the timeout would wait an hour.
  results <- in_child(function(sources, dest) {
    options(timeout = 2)
    lapply(sources, function(source) {
      started <- Sys.time()
      error <- tryCatch(mivela::install_onnx_runtime(dest, source = source, sha256 = strrep("0", 64), quiet = TRUE),
                        error = identity)
      list(class = class(error)[[1]], message = conditionMessage(error), seconds = as.numeric(Sys.time() - started, units = "secs"))
    })
  }, list(vapply(cases, `[[`, "", "source"), dest), timeout = 60)
  for (i in seq_along(cases)) {
    expect_identical(results[[i]]$class, cases[[i]]$class, label = cases[[i]]$source)
    expect_match(results[[i]]$message, cases[[i]]$text, fixed = TRUE, label = cases[[i]]$source)
    expect_identical(grepl("Check the network connection", results[[i]]$message), isTRUE(cases[[i]]$network),
                     label = cases[[i]]$source)
    expect_lt(results[[i]]$seconds, 20)
  }
  expect_identical(list.files(dest, all.files = TRUE, no.. = TRUE), character())
})

test_that("npm resolves a partial version, which is recorded; npm's own error is in the message", {
  skip_on_os("windows")
  skip_without_runtime()
  local_runtime_setting()
  tarball <- real_archive("npm", version = "1.29.1")
  sha512 <- digest::digest(tarball, algo = "sha512", file = TRUE, serialize = FALSE)
  # As npm does, the tarball is named by the version it resolved.
  log <- local_npm(c('case "$2" in',
                     sprintf("  onnxruntime-node@1.29) cp '%s' ./onnxruntime-node-1.29.1.tgz ;;", tarball),
                     '  *) echo "npm error code ETARGET" >&2; echo "npm error notarget No matching version found for $2." >&2; exit 1 ;;',
                     "esac"))
  dest <- empty_dir()
  messages <- messages_of(path <- install_onnx_runtime(dest, version = "1.29", source = "npm", sha512 = sha512))
  expect_match(messages, "Installed ONNX Runtime 1.29.1 for .* from the npm package onnxruntime-node@1.29.1", all = FALSE)
  expect_identical(unname(mivela:::read_runtime_record(path)["Version"]), "1.29.1")
  expect_identical(list.files(tools::R_user_dir("mivela", "cache")), "onnxruntime-node-1.29.1.tgz")
  # Installed 1.29.1 is what "1.29" asks for.
  expect_match(messages_of(install_onnx_runtime(dest, version = "1.29", source = "npm")), "ONNX Runtime 1.29.1 is already installed")
  expect_length(readLines(log), 1)

  error <- error_of(install_onnx_runtime(dest, version = "1.28.7", source = "npm", quiet = TRUE))
  expect_s3_class(error, "mivela_download_error")
  expect_match(conditionMessage(error), "npm pack onnxruntime-node@1.28.7 failed:\nnpm error code ETARGET\nnpm error notarget No matching version found for onnxruntime-node@1.28.7.",
               fixed = TRUE)
  expect_identical(list.files(dest, all.files = TRUE, no.. = TRUE), sort(c(platform$file, paste0(platform$file, ".dcf"))))
})
