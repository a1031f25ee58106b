# make fuzz-records: seeded random mutations of the records that saved sessions keep (the list a
# session of onnx_session() is rebuilt from: its fields, their types and lengths, the model's
# bytes, the stated hash and size, thread counts, dimension overrides, providers and their
# options, log, spinning and config settings, the bytes and names of external data files),
# each rebuilt and scored in a process that also holds genuine sessions.
# Proves that a crafted or damaged record
# - never crashes R: every record is scored or refused with a classed error of the package;
# - never changes what another session computes: after each one, copies of genuine saved
#   sessions, rebuilt through the same cache, give exactly their answers;
# - never reads a file it does not name: the working directory and the folder above it hold
#   sentinel files under the names external data would use (ext.bin, outside.bin), and valid
#   models under the names records give as `file` (model.onnx, ext.onnx, sub/model.onnx), which
#   add a sentinel value to their input; each record is scored twice, with the sentinels'
#   contents changed in between and the cache emptied, and must give the same outcome both
#   times, and never an answer of the working directory's models.
# Batches run in child processes; a crash counts as a finding with the seed that replays it.
#
# Usage, from the repository root with the package installed:
#   Rscript tools/reliability/fuzz-records.R [--records 2000] [--batch 250] [--seed 1]

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) default else as.numeric(args[[at + 1]])
}
records <- option("--records", 2000)
batch <- option("--batch", 250)
seed <- option("--seed", 1)

fixtures <- normalizePath(file.path("tests", "testthat", "fixtures"))

child_batch <- function(seed, first, last, fixtures) {
  suppressPackageStartupMessages(library(mivela))
  options(warn = 1)
  top <- tempfile("fuzz-records")
  dir.create(file.path(top, "work"), recursive = TRUE)
  setwd(file.path(top, "work"))
  dir.create(file.path(top, "work", "sub"))
  sentinel_files <- c(file.path(top, "work", c("ext.bin", "outside.bin")), file.path(top, "outside.bin"))
  # Valid models where a relative `file` would find them: shift_by_1.onnx with its shift, three
  # float32 ones stored as raw data, made the sentinel value.
  sentinel_models <- c(file.path(top, "work", c("model.onnx", "ext.onnx", "sub/model.onnx")), file.path(top, "model.onnx"))
  fixture <- function(...) file.path(fixtures, ...)
  shift_model <- readBin(fixture("shift_by_1.onnx"), "raw", file.size(fixture("shift_by_1.onnx")))
  ones <- writeBin(rep(1, 3), raw(), size = 4)
  shift_at <- which(vapply(seq_len(length(shift_model) - 11), function(i) identical(shift_model[i + 0:11], ones), NA))
  stopifnot(length(shift_at) == 1)
  sentinel_model <- function(value) replace(shift_model, shift_at + 0:11, writeBin(rep(value, 3), raw(), size = 4))
  set_sentinels <- function(value) {
    for (file in sentinel_files) writeBin(rep(value, 64), file, size = 4)
    for (file in sentinel_models) writeBin(sentinel_model(value), file)
  }
  set_sentinels(31337.25)

  x3 <- matrix(c(1, 2, 3, 4, 5, 6), 2)
  bases <- list(
    list(session = onnx_session(fixture("shift_by_1.onnx")), input = x3),
    list(session = onnx_session(fixture("external", "ext.onnx")), input = x3),
    list(session = onnx_session(fixture("shift_by_2.onnx"), keep_bytes = FALSE), input = x3),
    list(session = onnx_session(fixture("add_mul.onnx"), dimensions = c(batch = 2), threads = 1),
         input = list(a = x3, b = x3)),
    list(session = onnx_session(fixture("string_input.onnx")), input = c("a", "b", "zz")),
    list(session = onnx_session(fixture("shift_by_1.onnx"), log_level = "fatal", log_id = "records", spinning = TRUE,
                                config = c(session.set_denormal_as_zero = "1")), input = x3)
  )
  record_of <- function(session) .Call(mivela:::mivela_session_record, session)
  genuine <- lapply(bases, function(base) {
    list(saved = serialize(base$session, NULL), input = base$input, answer = predict(base$session, base$input))
  })
  other_bytes <- lapply(c("identity.onnx", "shift_by_2.onnx", "not_a_model.onnx", file.path("external", "outside.onnx")),
                        function(name) readBin(fixture(name), "raw", file.size(fixture(name))))

  odd <- function() sample(list(NULL, NA, NA_character_, 1:3, -1, 1.5, 2^53, Inf, "x", c("a", "b"), list(), list(1),
                                raw(3), TRUE, stats::setNames(1, "n"), character()), 1)[[1]]
  pick <- function(x) x[[sample.int(length(x), 1)]]
  flip <- function(bytes) {
    if (!length(bytes)) return(bytes)
    at <- sample.int(length(bytes), sample(1:4, 1), replace = TRUE)
    bytes[at] <- as.raw(sample(0:255, length(at), TRUE))
    bytes
  }
  mutate <- function(record) {
    for (step in seq_len(sample(1:3, 1))) {
      switch(sample.int(12, 1),
        record[pick(names(record))] <- list(odd()),
        record[[pick(names(record))]] <- NULL,
        names(record)[sample.int(length(record), 1)] <- pick(list("model", "hash", "x", "", NA)),
        if (is.raw(record$model)) record$model <- switch(sample.int(3, 1), flip(record$model),
          record$model[seq_len(sample(0:length(record$model), 1))], pick(other_bytes)),
        record$hash <- pick(list(NA_character_, strrep("0", 64), .Call(mivela:::mivela_sha256, pick(other_bytes)),
                                 "made up", if (is.raw(record$model)) .Call(mivela:::mivela_sha256, record$model))),
        record$size <- pick(list(NA_real_, length(record$model) + 1, 0, "x", length(pick(other_bytes)))),
        record$file <- pick(list(NA_character_, "ext.onnx", fixture("identity.onnx"), "../outside.bin", "",
                                 "model.onnx", "./model.onnx", "sub/model.onnx", "../model.onnx",
                                 file.path("..", "work", "model.onnx"))),
        # A record of a file alone, as keep_bytes = FALSE makes one, naming one of the sentinels.
        {
          record["model"] <- list(NULL)
          record$file <- pick(list("model.onnx", "ext.onnx", "sub/model.onnx", "../model.onnx", "~/model.onnx",
                                   fixture("shift_by_2.onnx")))
          if (sample(2, 1) == 1) record$hash <- NA_character_
        },
        record$options[[pick(list("threads", "inter_op_threads"))]] <- pick(list(1e6, 2^31 - 1, 0L, -1, NA, 1.5, "2", 64L)),
        record$options$dimensions <- pick(list(c(batch = 2^53), c(n = 1e300), c(nbatch = 2), c(batch = 0), 2,
                                              c(batch = 3), stats::setNames(1, NA))),
        {
          external <- if (is.list(record$external)) record$external else list()
          record$external <- switch(sample.int(5, 1),
            list(),
            stats::setNames(external, rep(pick(list("../outside.bin", "outside.bin", "/etc/hostname", "ext.bin", "")),
                                          length(external))),
            lapply(external, flip),
            c(external, list(ext.bin = as.raw(1:24))),
            pick(list(NULL, "ext.bin", list(1), stats::setNames(list(raw(24)), NA))))
        },
        # Providers, whose options must never name a path, and the log, spinning and config options.
        record$options[[pick(list("providers", "log_level", "log_id", "spinning", "config"))]] <- pick(list(
          list(list(name = "XNNPACK")), list(list(name = "CPU")), list(list(name = "Nope")),
          list(list(name = "QNN", options = c(backend_path = "../outside.bin"))),
          list(list(name = "OpenVINO", options = c(device_type = "/etc/hostname"))),
          list(list(name = "CoreML", options = c(ModelFormat = "MLProgram"))), list("XNNPACK"),
          "warning", "loud", NA_character_, strrep("id", 200), TRUE, NA, "yes",
          c(session.intra_op.allow_spinning = "0"), c(session.model_external_initializers_file_folder_path = "."),
          c(session.use_env_allocators = "yes"), odd()))
      )
    }
    record
  }

  # The outcome of scoring a record: a value, or the class of the error it raised.
  score <- function(record, input) {
    tryCatch({
      session <- .Call(mivela:::mivela_session_unloaded, record)
      list(value = suppressWarnings(predict(session, input)))
    }, error = function(e) list(error = e))
  }
  acceptable_error <- function(e) {
    inherits(e, "mivela_error") ||
      grepl("^(Not a usable session record: |A closed session's record makes no session)", conditionMessage(e))
  }
  comparable <- function(outcome) if (is.null(outcome$error)) outcome else list(error = class(outcome$error))
  # What the working directory's models answer with the sentinel `value`; NULL for an input they
  # do not take.
  sentinel_answer <- function(input, value) if (is.numeric(input) && identical(ncol(input), 3L)) input + value
  from_sentinel <- function(outcome, input, value) {
    !is.null(outcome$value) && !is.null(sentinel_answer(input, value)) &&
      isTRUE(all.equal(unname(outcome$value), sentinel_answer(input, value)))
  }

  findings <- character()
  for (i in first:last) {
    set.seed(seed * 100003 + i)
    base <- pick(bases)
    record <- mutate(record_of(base$session))
    set_sentinels(31337.25)
    first_try <- score(record, base$input)
    onnx_session_cache(release = TRUE)
    set_sentinels(-2.5)
    second_try <- score(record, base$input)
    problem <- if (!is.null(first_try$error) && !acceptable_error(first_try$error)) {
      paste("unclassed error:", conditionMessage(first_try$error))
    } else if (from_sentinel(first_try, base$input, 31337.25) || from_sentinel(second_try, base$input, -2.5)) {
      "it scored with a model of the working directory, which it names by a relative path"
    } else if (!identical(comparable(first_try), comparable(second_try))) {
      "its outcome changed with the sentinel files' contents: it read a file it does not name"
    } else {
      changed <- vapply(genuine, function(g) !identical(predict(unserialize(g$saved), g$input), g$answer), NA)
      if (any(changed)) "a genuine session computed something else after it"
    }
    if (!is.null(problem)) findings <- c(findings, sprintf("record %d (seed %d): %s", i, seed, problem))
    if (i %% 50 == 0) onnx_session_cache(release = TRUE)
  }
  unlink(top, recursive = TRUE)
  list(count = last - first + 1, findings = findings)
}

passed <- 0
failed <- 0
starts <- seq(1, records, by = batch)
for (first in starts) {
  last <- min(records, first + batch - 1)
  result <- tryCatch(
    callr::r(child_batch, args = list(seed, first, last, fixtures), libpath = .libPaths(), timeout = 600,
             env = c(callr::rcmd_safe_env(), ORT_DISABLE_TELEMETRY = "1")),
    error = function(e) list(count = last - first + 1, findings = sprintf("records %d-%d (seed %d): the child died: %s",
                                                                          first, last, seed, conditionMessage(e))))
  for (finding in result$findings) cat("FINDING", finding, "\n")
  failed <- failed + length(result$findings)
  passed <- passed + result$count - length(result$findings)
}
cat(sprintf("fuzz-records: %d records mutated, %d findings\n", records, failed))
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(save = "no", status = if (failed > 0) 1 else 0)
