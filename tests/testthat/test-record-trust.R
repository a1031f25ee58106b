# A saved session is data someone handed over: what its record says about its bytes decides
# nothing. The cache of rebuilt models is keyed by the hash this process computes from the bytes,
# a record whose stated hash disagrees with its bytes is refused, its origin is never a file it
# was not read from, and thread counts from a larger machine are brought down to this one's.

record_of <- function(session) .Call(mivela:::mivela_session_record, session)
unloaded <- function(record) mivela:::call_native(.Call(mivela:::mivela_session_unloaded, record))
# What an expression gave: its value, or its error's class and message.
outcome <- function(expr) {
  tryCatch(list(value = expr, class = character(), message = ""),
           error = function(e) list(class = class(e), message = conditionMessage(e)))
}
model_bytes <- function(name) {
  path <- fixture(paste0(name, ".onnx"))
  readBin(path, "raw", file.size(path))
}

test_that("a record's stated hash never makes another session compute with its bytes", {
  skip_without_runtime()
  dir <- empty_dir()
  good <- onnx_session(fixture("shift_by_1.onnx"))  # y = x + 1
  saveRDS(good, file.path(dir, "good.rds"))
  genuine <- record_of(good)
  expect_identical(genuine$hash, .Call(mivela:::mivela_sha256, genuine$model))
  # The same model file's size, other weights: y = x + 2.
  other <- model_bytes("shift_by_2")
  cases <- list(
    kept_hash = list(hash = genuine$hash, refused = TRUE),
    no_hash = list(hash = NA_character_, refused = FALSE),
    true_hash = list(hash = .Call(mivela:::mivela_sha256, other), refused = FALSE)
  )
  for (name in names(cases)) {
    evil <- genuine
    evil$model <- other
    evil$file <- normalizePath(fixture("shift_by_1.onnx"))
    evil$hash <- cases[[name]]$hash
    saveRDS(unloaded(evil), file.path(dir, "evil.rds"))
    # A fresh process meets the crafted file first, then the genuine one.
    answer <- in_child(function(dir) {
      library(mivela)
      evil <- readRDS(file.path(dir, "evil.rds"))
      evil_result <- tryCatch(list(y = predict(evil, matrix(0, 1, 3)), origin = format(evil)[[1]]),
                              error = function(e) list(class = class(e), message = conditionMessage(e)))
      list(evil = evil_result, good = predict(readRDS(file.path(dir, "good.rds")), matrix(0, 1, 3)))
    }, list(dir))
    expect_identical(answer$good, matrix(1, 1, 3), info = name)
    if (cases[[name]]$refused) {
      expect_true(all(c("mivela_record_error", "mivela_error") %in% answer$evil$class), info = name)
      expect_match(answer$evil$message, "Not a usable session record: its model's bytes have the SHA-256", info = name)
    } else {
      expect_identical(answer$evil$y, matrix(2, 1, 3), info = name)
      # Named by its bytes, not by the file the record claims they came from.
      expect_false(grepl("shift_by_1", answer$evil$origin), info = name)
      expect_match(answer$evil$origin, "bytes of model (SHA-256", fixed = TRUE, info = name)
    }
  }
})

test_that("a damaged size or a record of another hash algorithm is refused with a classed error", {
  skip_without_runtime()
  genuine <- record_of(onnx_session(fixture("shift_by_1.onnx")))
  damaged <- list(
    size = modifyList(genuine, list(size = genuine$size + 1)),
    blake3 = modifyList(genuine, list(hash = paste0("blake3:", strrep("0", 64))))
  )
  # Refused where the record is first read: as the session is made from it, or rebuilt.
  expect_match(error_text(unloaded(damaged$size)), "^Not a usable session record: `size` is not the number")
  error <- error_of(model_inputs(unloaded(damaged$blake3)))
  expect_s3_class(error, "mivela_record_error")
  expect_match(conditionMessage(error), "not the blake3:00000... it states", fixed = TRUE)
})

test_that("thread counts from a larger machine are brought down to this one's limit, with a warning", {
  skip_without_runtime()
  limit <- .Call(mivela:::mivela_thread_limit)
  record <- record_of(onnx_session(fixture("shift_by_1.onnx"), threads = 1, inter_op_threads = 1))
  record$options$threads <- 100000L
  record$options$inter_op_threads <- limit + 1
  copy <- unloaded(record)
  warnings <- character()
  withCallingHandlers(model_inputs(copy), warning = function(w) {
    expect_s3_class(w, "mivela_option_warning")
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_length(warnings, 2)
  expect_match(warnings[[1]], sprintf("asks for 100000 threads, more than this machine takes .*; it runs with %d", limit))
  settings <- .Call(mivela:::mivela_session_settings, copy)
  expect_identical(c(settings$threads, settings$inter_op_threads), c(limit, limit))
  expect_identical(predict(copy, matrix(0, 1, 3)), matrix(1, 1, 3))
})

test_that("a bad mivela.session_cache_size is an option error wherever a copy is rebuilt", {
  skip_without_runtime()
  saved <- serialize(onnx_session(fixture("shift_by_1.onnx")), NULL)
  for (size in list(-1, "4", NA, 1.5, c(1, 2), TRUE)) {
    withr::local_options(mivela.session_cache_size = size)
    error <- error_of(predict(unserialize(saved), matrix(0, 1, 3)))
    expect_s3_class(error, "mivela_option_error")
    expect_match(conditionMessage(error), "mivela.session_cache_size must be a whole number", fixed = TRUE)
  }
})

# A saved session whose record holds `value` as its option `name`: the record is written as R
# serializes it, with a marker number in that place replaced by `value`, as a file edited by
# hand would be (mivela_session_unloaded() refuses such a record before any handle has it).
saved_with_option <- function(name, value) {
  marker <- 7654321L
  record <- record_of(onnx_session(fixture("shift_by_1.onnx")))
  record$options[[name]] <- marker
  item <- function(x) {
    bytes <- serialize(x, NULL, xdr = TRUE)
    bytes[-seq_len(length(serialize(NULL, NULL, xdr = TRUE)) - 4L)]
  }
  saved <- serialize(unloaded(record), NULL, xdr = TRUE)
  found <- which(vapply(seq_len(length(saved) - 11L), function(i) identical(saved[i + 0:11], item(marker)), NA))
  stopifnot(length(found) == 1L)
  unserialize(c(saved[seq_len(found - 1L)], item(value), saved[-seq_len(found + 11L)]))
}

test_that("a saved session with a damaged option names the field and its value wherever it is used", {
  skip_without_runtime()
  cases <- list(
    list("threads", 1e300, "`threads` is 1e+300, not a whole number of at least 1"),
    list("threads", -1, "`threads` is -1, not a whole number of at least 1"),
    list("inter_op_threads", 2.5, "`inter_op_threads` is 2.5, not a whole number of at least 1"),
    list("threads", "4", '`threads` is "4", not one number'),
    list("threads", c(1L, 2L), "`threads` is of type integer and length 2, not one number")
  )
  for (case in cases) {
    copy <- saved_with_option(case[[1]], case[[2]])
    expected <- paste("Not a usable session record:", case[[3]])
    for (use in list(function() predict(copy, matrix(0, 1, 3)), function() model_inputs(copy), function() copy$get_providers())) {
      error <- error_of(use())
      expect_s3_class(error, "mivela_record_error")
      expect_identical(conditionMessage(error), expected)
    }
    expect_match(paste(format(copy), collapse = "\n"), expected, fixed = TRUE)
  }
})

test_that("a record without bytes names an absolute file and states no hash, or it is refused", {
  skip_without_runtime()
  # The working directory holds another valid model under the name the records give: y = x + 2.
  wd <- empty_dir()
  file.copy(fixture("shift_by_2.onnx"), file.path(wd, "model.onnx"))
  dir.create(file.path(wd, "sub"))
  file.copy(fixture("shift_by_2.onnx"), file.path(wd, "sub", "model.onnx"))
  own <- file.path(empty_dir(), "model.onnx")  # y = x + 1
  file.copy(fixture("shift_by_1.onnx"), own)
  path_only <- record_of(onnx_session(own, keep_bytes = FALSE))
  own_hash <- .Call(mivela:::mivela_sha256, model_bytes("shift_by_1"))
  cases <- list(
    relative_stated_hash = list(file = "model.onnx", hash = own_hash, refusal = "`file` is not an absolute path"),
    relative = list(file = "model.onnx", hash = NA_character_, refusal = "`file` is not an absolute path"),
    dot_relative = list(file = "./model.onnx", hash = NA_character_, refusal = "`file` is not an absolute path"),
    into_folder = list(file = "sub/model.onnx", hash = NA_character_, refusal = "`file` is not an absolute path"),
    absolute_true_hash = list(file = own, hash = own_hash, refusal = "states a hash for a model it does not hold"),
    absolute_other_hash = list(file = own, hash = .Call(mivela:::mivela_sha256, model_bytes("shift_by_2")),
                               refusal = "states a hash for a model it does not hold"),
    absolute = list(file = own, hash = NA_character_, refusal = NA)
  )
  for (name in names(cases)) {
    record <- modifyList(path_only, cases[[name]][c("file", "hash")])
    # Refused where the record is first read: as the copy is made, or rebuilt.
    scored <- withr::with_dir(wd, outcome(predict(unloaded(record), matrix(0, 1, 3))))
    if (is.na(cases[[name]]$refusal)) {
      expect_identical(scored$value, matrix(1, 1, 3), info = name)
    } else {
      expect_true("mivela_record_error" %in% scored$class, info = name)
      expect_match(scored$message, paste("^Not a usable session record:.*", cases[[name]]$refusal), info = name)
    }
  }
})

test_that("a bundle or pin of a session without the model's bytes is refused where it is unbundled", {
  skip_without_runtime()
  skip_without_packages(c("bundle", "vetiver", "pins"))
  withr::local_options(pins.quiet = TRUE, rlib_message_verbosity = "quiet")
  # A file of the reader's disk, y = x + 2, under the description of a pin of y = x + 1.
  elsewhere <- file.path(empty_dir(), "model.onnx")
  file.copy(fixture("shift_by_2.onnx"), elsewhere)
  genuine <- onnx_session(fixture("shift_by_1.onnx"))
  record <- record_of(genuine)
  record[c("model", "file", "hash", "size", "external")] <- list(NULL, elsewhere, NA_character_, NA_real_, NULL)
  crafted <- unloaded(record)
  closed <- onnx_session(fixture("shift_by_1.onnx"))
  close(closed)
  bundles <- lapply(list(genuine = genuine, crafted = crafted, closed = closed), function(object) {
    bundled <- bundle::bundle(genuine)
    bundled$object <- object
    unserialize(serialize(bundled, NULL))
  })
  board <- pins::board_temp()
  pinned <- vetiver::vetiver_model(genuine, "shift")
  pinned$model <- bundles$crafted
  vetiver::vetiver_pin_write(board, pinned)
  restored <- vetiver::vetiver_pin_read(board, "shift")
  cases <- list(
    genuine = list(score = function() predict(bundle::unbundle(bundles$genuine), matrix(0, 1, 3)), refused = FALSE),
    crafted = list(score = function() predict(bundle::unbundle(bundles$crafted), matrix(0, 1, 3)), refused = TRUE),
    closed = list(score = function() predict(bundle::unbundle(bundles$closed), matrix(0, 1, 3)), refused = TRUE),
    pin = list(score = function() predict(bundle::unbundle(restored$model), matrix(0, 1, 3)), refused = TRUE)
  )
  for (name in names(cases)) {
    scored <- outcome(cases[[name]]$score())
    if (!cases[[name]]$refused) {
      expect_identical(scored$value, matrix(1, 1, 3), info = name)
    } else {
      expect_true("mivela_record_error" %in% scored$class, info = name)
      expect_match(scored$message, "a bundled session holds the model's bytes, and this one holds none",
                   fixed = TRUE, info = name)
    }
  }
})
