# make fuzz: seeded random R values for every argument of the library's twelve routines and of
# the package's own (predict()'s, with values at the limits of every element type; the
# descriptions as data; the session routines), and corrupted or truncated model files (loaded
# from their path and from their bytes), run in batches in child processes (in every other
# batch, all of predict()'s runs cross to the library's thread). Proves that no R
# value crashes or hangs R: every call returns a value of the right form or raises an R error with one
# of the library's texts, prints nothing on the console, leaves the ProtectionRegistry as it
# found it, and the process still runs a model right after every batch. A crash or a hang is
# counted, printed with the seed and call that reproduce it, and the batch goes on after it.
#
# Usage, from the repository root with the package installed and the probe built:
#   Rscript tools/reliability/fuzz.R [--calls 20000] [--models 200] [--batch 500] [--seed 1]
#   Rscript tools/reliability/fuzz.R --replay SEED CALL    one call again, its arguments shown
# Memory is capped in the children (R's vector heap, and the address space unless
# MIVELA_FUZZ_NO_AS_LIMIT is set, as under ASan), so the large ALTREP values fail to expand.

source("tools/reliability/fuzz-values.R")

vsize_limit_mb <- 192
address_space_limit <- 3 * 1024^3
batch_timeout <- function(calls) 120 + ceiling(calls / 2)
fifo_timeout <- 15

option <- function(args, name, default) {
  at <- match(name, args)
  if (is.na(at)) default else as.numeric(args[[at + 1]])
}

# ---- child: one batch ------------------------------------------------------------------------

# The progress file names the call in flight, so that the parent can tell where a child died.
child_batch <- function(seed, first_call, last_call, first_model, last_model, progress, replay = FALSE) {
  mem.maxVSize(vsize_limit_mb)
  pools <- make_pools(seed)
  report <- function(...) cat(..., "\n", sep = "", file = stdout())
  console_file <- tempfile("console")
  console <- file(console_file, open = "w")
  printed <- function() { flush(console); file.size(console_file) }
  counts <- c(calls = 0, values = 0, errors = 0, models = 0, loaded = 0, findings = 0)
  finding <- function(kind, where, detail) {
    counts[["findings"]] <<- counts[["findings"]] + 1
    report("FINDING ", kind, " ", where, ": ", detail)
  }
  # Runs one .Call and checks everything that must hold after it.
  checked_call <- function(where, routine, args) {
    baseline <- registry_size()
    before <- printed()
    warned <- character()
    sink(console); sink(console, type = "message")
    outcome <- withCallingHandlers(
      tryCatch(list(value = do.call(.Call, c(list(routines[[routine]]), args), quote = TRUE)),
               error = function(e) list(error = e)),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    sink(type = "message"); sink()
    # A package routine's failure value is the call's error.
    if (inherits(outcome$value, "mivela_failure")) outcome <- list(error = outcome$value, failure = outcome$value)
    problem <- check_outcome(routine, args, outcome)
    if (!is.null(problem)) finding(problem[[1]], where, problem[[2]])
    warned <- warned[!Reduce(`|`, lapply(known_warnings, grepl, warned, useBytes = TRUE), FALSE)]
    if (length(warned)) finding("warning", where, warned[[1]])
    if (printed() > before) {
      text <- readChar(console_file, printed())
      finding("console", where, encodeString(substr(text, before + 1, before + 160)))
    }
    after <- registry_size()
    if (after != baseline) finding("registry", where, sprintf("%s: registry %d -> %d", routine, baseline, after))
    if (is.null(outcome$error)) counts[["values"]] <<- counts[["values"]] + 1 else counts[["errors"]] <<- counts[["errors"]] + 1
    if (replay) {
      cat("outcome: "); str(outcome, max.level = 2, nchar.max = 300)
    }
    outcome
  }

  # Routines given a relative path (a profile's prefix, an optimized model's file) write it
  # below the working directory: for the random calls that is a scratch folder, through which
  # the fixtures' relative paths still resolve, so nothing lands in the checkout.
  repository <- getwd()
  scratch <- tempfile("fuzz-cwd")
  dir.create(scratch)
  file.symlink(file.path(repository, "tests"), file.path(scratch, "tests"))
  setwd(scratch)
  for (i in seq(first_call, length.out = max(0, last_call - first_call + 1))) {
    set.seed(call_seed(seed, i))
    # The generator's own warnings (odd classes, coercions) would otherwise wait for the next
    # top-level context, which a fetch inside run() opens, and show up as that call's output.
    call <- suppressWarnings(random_call(pools))
    cat("call ", seed, " ", i, " ", call$routine, "\n", sep = "", file = progress)
    if (replay) {
      cat("call", i, "of batch", seed, ":", call$routine, "\narguments (classed lists shown unclassed):\n")
      str(lapply(call$args, function(a) if (is.list(a)) structure(unclass(a), was = class(a)) else a),
          max.level = 3, nchar.max = 300)
    }
    old_options <- options(warn = if (call$warnings_are_errors) 2 else 0)
    with_global_subset(call$global_subset, checked_call(sprintf("%d %d", seed, i), call$routine, call$args))
    options(old_options)
    counts[["calls"]] <- counts[["calls"]] + 1
  }
  setwd(repository)

  model_dir <- file.path("build", "fuzz", "models")
  dir.create(model_dir, recursive = TRUE, showWarnings = FALSE)
  for (k in seq(first_model, length.out = max(0, last_model - first_model + 1))) {
    set.seed(call_seed(seed, 50000 + k))
    file <- file.path(model_dir, sprintf("%d-%d.onnx", seed, k))
    writeBin(corrupted_model(), file)
    cat("model ", seed, " ", k, " ", file, "\n", sep = "", file = progress)
    where <- sprintf("%d model %d (%s)", seed, k, file)
    loaded <- checked_call(where, "from_path", list(file))
    if (is.null(loaded$error)) {
      counts[["loaded"]] <- counts[["loaded"]] + 1
      session <- loaded$value
      infos <- checked_call(where, "get_input_info", list(session))
      checked_call(where, "get_output_info", list(session))
      checked_call(where, "tensor_table", list(session))
      if (is.null(infos$error)) {
        checked_call(where, "run", list(session, inputs_for(infos$value)))
        checked_call(where, "predict", list(session, inputs_for(infos$value), NULL, NULL, TRUE, NULL, FALSE, NULL))
      }
    }
    fuzz_model_bytes(where, file, checked_call)
    unlink(file)
    counts[["models"]] <- counts[["models"]] + 1
  }

  # The process must still work: the pools released, the registry clean, a model right.
  rm(list = intersect(c("pools", "call", "loaded", "session", "infos"), ls()))
  .Call(routines$session_cache, TRUE)
  invisible(gc())
  left <- probe_counts()
  if (left[["registry"]] != 0 || left[["sessions"]] != 0) {
    finding("unusable", seed, sprintf("after the batch: registry %d, live sessions %d", left[["registry"]], left[["sessions"]]))
  }
  sanity <- tryCatch(RSession$from_path(fixture("add_mul.onnx"))$run(list(a = matrix(1:3, 1), b = matrix(2, 1, 3))),
                     error = conditionMessage)
  if (!identical(sanity, list(sum = c(3, 4, 5), product = c(2, 4, 6)))) {
    finding("unusable", seed, paste("a known model no longer runs right:", format(sanity)))
  }
  close(console)
  report(sprintf("BATCH %d %s", seed, paste(names(counts), counts, sep = "=", collapse = " ")))
}

# ---- parent: batches in child processes ------------------------------------------------------

# predict()'s runs begin on R's thread and cross to the library's thread when they outlast a
# time limit; in the batches of even seeds every run crosses, so that both ways are fuzzed.
thread_setting <- function(seed) {
  if (seed %% 2 == 0) Sys.setenv(MIVELA_INLINE_RUN_MS = "0") else Sys.unsetenv("MIVELA_INLINE_RUN_MS")
}

run_child <- function(child_args, timeout, progress) {
  out <- tempfile("fuzz-out")
  err <- tempfile("fuzz-err")
  on.exit(unlink(c(out, err)))
  command <- c("Rscript", "tools/reliability/fuzz.R", "--child", child_args, progress)
  if (!nzchar(Sys.getenv("MIVELA_FUZZ_NO_AS_LIMIT"))) command <- c("prlimit", paste0("--as=", address_space_limit), command)
  status <- system2("timeout", c("-k", "10", timeout, command), stdout = out, stderr = err, stdin = "/dev/null")
  list(status = status, out = readLines(out), err = readLines(err))
}

parent <- function(args) {
  total_calls <- option(args, "--calls", 20000)
  total_models <- option(args, "--models", 200)
  batch_size <- option(args, "--batch", 500)
  first_seed <- option(args, "--seed", 1)
  batches <- max(1, ceiling(max(total_calls, 1) / batch_size))
  calls_per_batch <- ceiling(total_calls / batches)
  models_per_batch <- ceiling(total_models / batches)
  started <- proc.time()[["elapsed"]]
  totals <- c(calls = 0, values = 0, errors = 0, models = 0, loaded = 0, findings = 0)
  crashes <- 0
  hangs <- 0
  progress <- tempfile("fuzz-progress")
  cat(sprintf("fuzz: %d batches of %d calls and %d model files, seeds %d..%d, library %s\n", batches,
              calls_per_batch, models_per_batch, first_seed, first_seed + batches - 1, mivela_so))
  for (b in seq_len(batches)) {
    seed <- first_seed + b - 1
    next_call <- 1
    next_model <- 1
    thread_setting(seed)
    repeat {
      unlink(progress)
      left <- (calls_per_batch - next_call + 1) + (models_per_batch - next_model + 1)
      result <- run_child(c(seed, next_call, calls_per_batch, next_model, models_per_batch), batch_timeout(left), progress)
      for (line in grep("^FINDING ", result$out, value = TRUE)) cat(" ", line, "\n")
      done <- grep("^BATCH ", result$out, value = TRUE)
      if (result$status == 0 && length(done) == 1) {
        fields <- strsplit(sub("^BATCH [0-9]+ ", "", done), " ")[[1]]
        got <- as.numeric(sub(".*=", "", fields))
        names(got) <- sub("=.*", "", fields)
        totals[names(got)] <- totals[names(got)] + got
        cat(sprintf("  batch %d: %s, %.0f s so far\n", seed, sub("^BATCH [0-9]+ ", "", done), proc.time()[["elapsed"]] - started))
        break
      }
      # The child died or hung: name the call in flight, then go on after it.
      in_flight <- if (file.exists(progress)) readLines(progress, warn = FALSE) else character()
      in_flight <- if (length(in_flight)) in_flight[[length(in_flight)]] else "before its first call"
      hung <- result$status %in% c(124, 137)
      if (hung) hangs <- hangs + 1 else crashes <- crashes + 1
      cat(sprintf("  %s (exit status %d) in %s\n", if (hung) "HANG" else "CRASH", result$status, in_flight))
      cat(paste0("    | ", tail(result$err, 8)), sep = "\n")
      parts <- strsplit(in_flight, " ")[[1]]
      if (length(parts) >= 3 && parts[[1]] == "call") {
        cat(sprintf("    reproduce: Rscript tools/reliability/fuzz.R --replay %s %s\n", parts[[2]], parts[[3]]))
        next_call <- as.numeric(parts[[3]]) + 1
      } else if (length(parts) >= 4 && parts[[1]] == "model") {
        cat(sprintf("    reproduce: the model file %s is kept; load it with RSession$from_path()\n", parts[[4]]))
        next_call <- calls_per_batch + 1
        next_model <- as.numeric(parts[[3]]) + 1
      } else {
        break  # it did not get as far as a call: going on would only repeat that
      }
    }
  }
  # A model path that names a FIFO: opening it must not block R for good.
  fifo <- tempfile("fuzz-fifo")
  system2("mkfifo", fifo)
  fifo_result <- run_child(c("--fifo", fifo), fifo_timeout, progress)
  unlink(fifo)
  fifo_hung <- fifo_result$status %in% c(124, 137)
  if (fifo_hung) cat("  HANG from_path on a FIFO:", fifo, "\n")
  hangs <- hangs + fifo_hung

  seconds <- proc.time()[["elapsed"]] - started
  cat(sprintf("fuzz: %d calls (%d values, %d R errors), %d model files (%d loaded), FIFO path %s, in %.0f s\n",
              totals[["calls"]], totals[["values"]], totals[["errors"]], totals[["models"]], totals[["loaded"]],
              if (fifo_hung) "hung" else "refused", seconds))
  cat(sprintf("fuzz: %d crashes, %d hangs, %d other findings\n", crashes, hangs, totals[["findings"]]))
  failed <- crashes + hangs + totals[["findings"]]
  finish(totals[["calls"]] + totals[["models"]] + 1 - failed, failed)
}

fifo_child <- function(path) {
  outcome <- tryCatch(RSession$from_path(path), error = conditionMessage)
  cat("FIFO:", if (is.character(outcome)) outcome else "loaded", "\n")
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1 && args[[1]] == "--child") {
  if (args[[2]] == "--fifo") {
    fifo_child(args[[3]])
  } else {
    n <- as.numeric(args[2:6])
    child_batch(n[[1]], n[[2]], n[[3]], n[[4]], n[[5]], args[[7]])
  }
} else if (length(args) >= 1 && args[[1]] == "--replay") {
  n <- as.numeric(args[2:3])
  thread_setting(n[[1]])
  child_batch(n[[1]], n[[2]], n[[2]], 1, 0, tempfile(), replay = TRUE)
} else {
  parent(args)
}
