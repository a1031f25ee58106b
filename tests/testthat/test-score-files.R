# predict_files(): Parquet and CSV files scored in batches into one output per input, refused
# whole when they do not fit, resumed, and scored on mirai daemons and future workers, also
# when a worker dies or stops answering.

skip_without_files <- function() {
  skip_without_runtime()
  skip_if_not_installed("nanoparquet")
}

# Iris with an id, in `parts` files (Parquet with row groups of 17 rows, or CSV) in a new folder.
iris_files <- function(parts = 3, format = "parquet", dir = empty_dir()) {
  data <- cbind(id = 1:150, iris[1:4])
  groups <- split(data, rep(seq_len(parts), length.out = 150, each = ceiling(150 / parts)))
  vapply(seq_along(groups), function(k) {
    path <- file.path(dir, sprintf("part-%d.%s", k, format))
    if (format == "parquet") {
      nanoparquet::write_parquet(groups[[k]], path, options = nanoparquet::parquet_options(num_rows_per_row_group = 17L))
    } else {
      utils::write.csv(groups[[k]], path, row.names = FALSE)
    }
    path
  }, "")
}

read_output <- function(path) {
  frame <- if (grepl("\\.parquet$", path)) nanoparquet::read_parquet(path, options = nanoparquet::parquet_options(class = "data.frame")) else
    utils::read.csv(path)
  as.data.frame(frame)
}

# The outputs of `files`, as one data frame, beside what predict() gives for the same rows.
expect_outputs_match <- function(session, files, outputs) {
  inputs <- do.call(rbind, lapply(files, read_output))
  scored <- do.call(rbind, lapply(outputs, read_output))
  expected <- predict(session, inputs[c("Sepal.Length", "Sepal.Width", "Petal.Length", "Petal.Width")])
  expect_identical(scored$id, inputs$id)
  expect_equal(unname(as.matrix(scored[grep("^probabilities", names(scored))])), unname(expected), tolerance = 1e-6)
}

# Everything in a folder, hidden files too: a partial output or a model left behind shows.
folder_files <- function(dir) sort(list.files(dir, all.files = TRUE, no.. = TRUE))

test_that("Parquet and CSV files are scored in batches into whole outputs equal to predict()", {
  skip_without_files()
  session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
  for (case in list(c("parquet", "parquet"), c("csv", "parquet"), c("parquet", "csv"), c("csv", "csv"))) {
    files <- iris_files(3, case[[1]])
    out <- empty_dir()
    done <- predict_files(session, files, out, batch_rows = 10, keep = "id", format = case[[2]])
    expect_identical(done$rows, c(50, 50, 50), label = paste(case, collapse = " to "))
    expect_identical(done$status, rep("scored", 3))
    expect_identical(folder_files(out), sprintf("part-%d.%s", 1:3, case[[2]]))
    expect_outputs_match(session, files, done$output)
  }
})

test_that("a file that is missing, lacks a column, has one of another kind or is damaged is refused by name", {
  skip_without_files()
  session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
  damage <- function(path, how) {
    bytes <- readBin(path, "raw", file.size(path))
    if (how == "truncate") bytes <- bytes[seq_len(length(bytes) - 40)] else bytes[200:260] <- as.raw(0xff)
    writeBin(bytes, path)
  }
  cases <- list(
    list(function(f) unlink(f), "mivela_file_error", "does not exist"),
    list(function(f) nanoparquet::write_parquet(cbind(id = 1:5, iris[1:5, 1:3]), f), "mivela_column_error", "has no column 'Petal.Width'"),
    list(function(f) nanoparquet::write_parquet(transform(cbind(id = 1:5, iris[1:5, 1:4]), Petal.Width = "x"), f),
         "mivela_column_error", "has the column 'Petal.Width' as text, where numbers are needed"),
    list(function(f) damage(f, "truncate"), "mivela_file_error", "is not a Parquet file that can be read"),
    # The footer whole, a row group damaged: found only while the file is read.
    list(function(f) damage(f, "flip"), "mivela_file_error", "is damaged: its row group")
  )
  for (case in cases) {
    files <- iris_files(3)
    case[[1]](files[[3]])
    out <- empty_dir()
    error <- error_of(predict_files(session, files, out, batch_rows = 10, keep = "id"))
    expect_s3_class(error, c(case[[2]], "mivela_error"))
    expect_match(conditionMessage(error), files[[3]], fixed = TRUE)
    expect_match(conditionMessage(error), case[[3]], fixed = TRUE)
    # Checked before anything is scored, or found while reading: whole outputs only, or none.
    left <- folder_files(out)
    expect_true(all(left %in% c("part-1.parquet", "part-2.parquet")), label = paste(left, collapse = ", "))
    if (length(left)) expect_outputs_match(session, files[1:2], file.path(out, left))
  }
})

test_that("resume = TRUE after a failed call scores only the files without outputs, to the same outputs", {
  skip_without_files()
  session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
  files <- iris_files(3)
  good <- readBin(files[[3]], "raw", file.size(files[[3]]))
  bytes <- good
  bytes[200:260] <- as.raw(0xff)
  writeBin(bytes, files[[3]])
  out <- empty_dir()
  expect_s3_class(error_of(predict_files(session, files, out, batch_rows = 10, keep = "id")), "mivela_file_error")
  expect_identical(folder_files(out), c("part-1.parquet", "part-2.parquet"))
  writeBin(good, files[[3]])
  done <- predict_files(session, files, out, batch_rows = 10, keep = "id", resume = TRUE)
  expect_identical(done$status, c("skipped", "skipped", "scored"))
  expect_outputs_match(session, files, done$output)
})

test_that("arguments that cannot be used are refused before anything is read", {
  skip_without_files()
  session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
  files <- iris_files(2)
  cases <- list(list(files = character()), list(files = c(files, files)), list(batch_rows = 0), list(batch_rows = 1.5),
                list(retries = -1), list(resume = NA), list(timeout = 0), list(keep = 1))
  for (case in cases) {
    args <- modifyList(list(session = session, files = files, output = empty_dir()), case)
    expect_s3_class(error_of(do.call(predict_files, args)), "mivela_option_error")
  }
})

test_that("progress counts the files and the rows done", {
  skip_without_files()
  skip_if_not_installed("progressr")
  session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  messages <- character()
  withCallingHandlers(predict_files(session, iris_files(3), empty_dir(), batch_rows = 25, keep = "id"),
                      progression = function(p) messages <<- c(messages, conditionMessage(p)))
  expect_identical(tail(messages, 1), "3 of 3 files, 150 rows")
  expect_true("1 of 3 files, 50 rows" %in% messages)
})

# --- On workers -------------------------------------------------------------------------------

# Four Parquet files of 2 rows, each row a run of long_loop_rows.onnx of about half a second.
slow_files <- function(dir = empty_dir(), steps = 3000) {
  vapply(1:4, function(k) {
    path <- file.path(dir, sprintf("slow-%d.parquet", k))
    nanoparquet::write_parquet(data.frame(id = c(2 * k - 1, 2 * k), steps = steps), path)
    path
  }, "")
}

with_daemons <- function(n, code) {
  mirai::daemons(n)
  on.exit(mirai::daemons(0), add = TRUE)
  force(code)
}

daemon_pids <- function() unlist(mirai::everywhere(Sys.getpid())[])

test_that("on mirai daemons and on a future plan, files go to workers and give the serial outputs", {
  skip_without_files()
  skip_if_not_installed("mirai")
  skip_if_not_installed("future")
  session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
  files <- iris_files(4)
  serial <- predict_files(session, files, empty_dir(), batch_rows = 10, keep = "id")
  expect_outputs_match(session, files, serial$output)
  serial_bytes <- lapply(serial$output, function(f) read_output(f))
  check <- function(out, done) {
    expect_identical(lapply(done$output, read_output), serial_bytes)
    # The model the call left for the workers is gone, and so are partial outputs.
    expect_identical(folder_files(out), basename(serial$output))
  }
  with_daemons(2, {
    out <- empty_dir()
    check(out, predict_files(session, files, out, batch_rows = 10, keep = "id"))
    # The workers hold the model now: the second call finds it by its key.
    out <- empty_dir()
    check(out, predict_files(session, files, out, batch_rows = 10, keep = "id"))
    held <- mirai::everywhere(nrow(mivela::onnx_session_cache()))[]
    expect_identical(unlist(held), c(1L, 1L))
  })
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  out <- empty_dir()
  check(out, predict_files(session, files, out, batch_rows = 10, keep = "id"))
})

test_that("a worker killed or stopped mid-file: the file is retried elsewhere, or the call fails classed in time", {
  skip_without_files()
  skip_if_not_installed("mirai")
  skip_on_os("windows")
  session <- onnx_session(fixture("long_loop_rows.onnx"), threads = 1)
  files <- slow_files()
  expected <- predict(session, data.frame(steps = 3000))
  timeout <- 4
  # A daemon that dies answers with mirai's error value; one that stops runs out of time; with
  # every daemon dead, the retry waits for a worker until its deadline.
  cases <- list(list(signal = "KILL", daemons = 1, retries = 1, ok = TRUE, parent = NA),
                list(signal = "STOP", daemons = 1, retries = 1, ok = TRUE, parent = NA),
                list(signal = "KILL", daemons = 1, retries = 0, ok = FALSE, parent = "mirai_error"),
                list(signal = "STOP", daemons = 1, retries = 0, ok = FALSE, parent = "mivela_timeout_error"),
                list(signal = "KILL", daemons = 2, retries = 1, ok = FALSE, parent = "mivela_timeout_error"))
  for (case in cases) {
    label <- paste(case$signal, case$daemons, case$retries)
    with_daemons(2, {
      pid <- daemon_pids()[seq_len(case$daemons)]
      on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
      out <- empty_dir()
      # Both workers are inside their first file by then.
      system(sprintf("(sleep 0.6; kill -%s %s)", case$signal, paste(pid, collapse = " ")), wait = FALSE)
      started <- proc.time()[["elapsed"]]
      result <- tryCatch(predict_files(session, files, out, batch_rows = 1, keep = "id", timeout = timeout,
                                       retries = case$retries), error = identity)
      took <- proc.time()[["elapsed"]] - started
      message(label, ": ", round(took, 1), " s")
      expect_lt(took, timeout * (case$retries + 1) + 5, label = label)
      if (case$ok) {
        expect_false(inherits(result, "error"), label = paste(label, if (inherits(result, "error")) conditionMessage(result)))
        scored <- do.call(rbind, lapply(result$output, read_output))
        expect_identical(scored$id, as.double(1:8), label = label)
        expect_identical(scored$y, rep(expected, 8), label = label)
      } else {
        expect_s3_class(result, c("mivela_worker_error", "mivela_error"))
        expect_s3_class(result$parent, case$parent)
      }
      # Whole outputs only: every file there reads, and nothing else is.
      left <- folder_files(out)
      expect_true(all(grepl("^slow-[1-4]\\.parquet$", left)), label = paste(label, paste(left, collapse = ", ")))
      for (f in left) expect_identical(nrow(read_output(file.path(out, f))), 2L, label = label)
      tools::pskill(pid, tools::SIGKILL)
    })
  }
})

test_that("scoring 10^6 rows x 16 columns from Parquet keeps the process within its batch, not the file", {
  skip_without_files()
  if (nzchar(Sys.getenv("MIVELA_SANITIZED"))) skip("resident memory says nothing under AddressSanitizer's quarantine")
  dir <- empty_dir()
  path <- file.path(dir, "big.parquet")
  rows <- 1e6
  batch <- 65536L
  # Written a row group at a time in a child, so that this process never holds the file either.
  in_child(function(path, rows, batch) {
    options <- nanoparquet::parquet_options(keep_row_groups = TRUE)
    for (first in seq(1, rows, by = batch)) {
      n <- min(batch, rows - first + 1)
      part <- as.data.frame(matrix(runif(n * 15), n, dimnames = list(NULL, c("Sepal.Length", "Sepal.Width", "Petal.Length",
                                                                      "Petal.Width", paste0("extra_", 1:11)))))
      part <- cbind(id = as.double(seq(first, length.out = n)), part)
      if (first == 1) nanoparquet::write_parquet(part, path, options = options) else nanoparquet::append_parquet(part, path, options = options)
    }
  }, list(path, rows, batch), timeout = 120)
  peak <- function() {
    status <- readLines("/proc/self/status")
    as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) * 1024
  }
  measure <- function(path, batch, peak, score) {
    library(mivela)
    session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"), threads = 1)
    predict(session, iris[1:4])
    loaded <- peak()
    done <- if (score) predict_files(session, path, file.path(dirname(path), "out"), batch_rows = batch,
                                     keep = c("id", paste0("extra_", 1:11)))
    list(loaded = loaded, peak = peak(), rows = done$rows)
  }
  seen <- in_child(measure, list(path, batch, peak, TRUE), timeout = 300)
  expect_identical(seen$rows, rows)
  # The bound: 4 x the batch's bytes, beside the model and 300 MB.
  bound <- 4 * batch * 16 * 8 + file.size(system.file("extdata", "iris_logreg.onnx", package = "mivela")) + 300 * 2^20
  message(sprintf("VmHWM scoring %g rows x 16 columns from Parquet in batches of %d: %.0f MB (%.0f MB after loading; file %.0f MB; bound %.0f MB)",
                  rows, batch, seen$peak / 2^20, seen$loaded / 2^20, file.size(path) / 2^20, bound / 2^20))
  expect_lt(seen$peak, bound)
  scored <- nanoparquet::read_parquet_metadata(file.path(dir, "out", "big.parquet"))$file_meta_data$num_rows
  expect_identical(as.numeric(scored), rows)
  # And a worker that scores the file, as the file reaches it: by its name.
  skip_if_not_installed("mirai")
  with_daemons(1, {
    session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"), threads = 1)
    done <- predict_files(session, path, file.path(dir, "on-worker"), batch_rows = batch, keep = c("id", paste0("extra_", 1:11)))
    expect_identical(done$rows, rows)
    worker <- mirai::everywhere(list(peak = peak()), peak = peak)[][[1]]$peak
  })
  message(sprintf("VmHWM of the mirai daemon that scored it: %.0f MB", worker / 2^20))
  expect_lt(worker, bound)
})

test_that("on a future plan whose workers all stop answering, the call fails classed within its deadlines", {
  skip_without_files()
  skip_if_not_installed("future")
  skip_on_os("windows")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  session <- onnx_session(fixture("long_loop_rows.onnx"), threads = 1)
  pids <- unlist(future.apply::future_lapply(1:2, function(i) Sys.getpid(), future.scheduling = Inf))
  on.exit(tools::pskill(pids, tools::SIGKILL), add = TRUE, after = FALSE)
  out <- empty_dir()
  system(sprintf("(sleep 0.6; kill -STOP %s)", paste(pids, collapse = " ")), wait = FALSE)
  started <- proc.time()[["elapsed"]]
  error <- error_of(predict_files(session, slow_files(), out, batch_rows = 1, keep = "id", timeout = 3, retries = 1))
  expect_lt(proc.time()[["elapsed"]] - started, 3 * 2 + 5)
  expect_s3_class(error, c("mivela_worker_error", "mivela_error"))
  expect_s3_class(error$parent, "mivela_timeout_error")
  expect_identical(folder_files(out), character())
})
