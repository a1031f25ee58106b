# make soak: in one R process, 10,000 successful run() calls, 10,000 predict() calls with
# inputs and outputs of every element type and kind (values refused among them; sequences, maps,
# initializers given and runs stopped at a time limit among them), 10,000 rounds
# of failing calls covering every error kind the library reports, 1,000 load/release cycles,
# and 1,000 cycles of a session of onnx_session() copied, rebuilt from its copy, used and
# closed. Proves that nothing accumulates per call: resident memory after gc() grows by less than 5 MB over each
# phase once its first tenth (warm-up) is done, the ProtectionRegistry ends each phase at its
# starting size, no session outlives its release, and every result and error text is right.
#
# Ends with "N passed, M failed": per phase, its results (all right), memory, registry and
# sessions; each wrong result and each failed criterion is a finding.
#
# Usage: Rscript tools/reliability/soak.R [scale]   (scale 0.1 runs a tenth of every count)

source("tools/reliability/common.R")

args <- commandArgs(trailingOnly = TRUE)
scale <- if (length(args) >= 1) as.numeric(args[[1]]) else 1
limit_mb <- 5
counts <- c(runs = 10000, predictions = 10000, failures = 10000, loads = 1000, travels = 1000)
counts[] <- pmax(10, round(counts * scale))

session_error <- function(text) paste0('Evaluation error in ["', text, '"].')
error_text <- function(expr) tryCatch({ expr; "<no error>" }, error = conditionMessage)

sessions <- lapply(c(add_mul = "add_mul.onnx", linear = "linear.onnx", words = "string_input.onnx",
                     mixed = "mixed_inputs.onnx", identity = "identity.onnx", int64_in = "int64_input.onnx",
                     int64_out = "int64_output.onnx", map_out = "map_output.onnx"),
                   function(file) RSession$from_path(fixture(file)))
word_codes <- c(a = 1, b = 2, "NA" = 3, 4)  # the last one is the empty string
code_of <- function(words) {
  vapply(words, function(w) if (is.na(w)) 3 else if (w == "") 4 else if (w %in% c("a", "b")) word_codes[[w]] else -1, 0,
         USE.NAMES = FALSE)
}

# Successful calls: small whole numbers, so that every float result is exact and comparable.
successful_run <- function(i) {
  rows <- 1 + i %% 4
  ints <- function(n) sample(-1000:1000, n, replace = TRUE)
  switch(1 + i %% 4, {
    a <- matrix(ints(rows * 3), rows)
    b <- matrix(as.double(ints(rows * 3)), rows)
    out <- sessions$add_mul$run(list(a = a, b = b))
    identical(out, list(sum = as.double(a + b), product = as.double(a * b)))
  }, {
    x <- matrix(ints(rows * 3), rows)  # rows of x in storage order: x[1:3], x[4:6], ...
    r <- matrix(x, ncol = 3, byrow = TRUE)
    y <- as.vector(t(cbind(r[, 1] + r[, 3] + 0.5, r[, 2] + r[, 3] - 0.5)))
    identical(sessions$linear$run(list(x = x)), list(y = y))
  }, {
    words <- sample(c("a", "b", NA, "", "zz", "\u00e9"), rows + 1, replace = TRUE)
    identical(sessions$words$run(list(words = words)), list(codes = code_of(words)))
  }, {
    x <- ints(rows)
    words <- sample(c("a", "b", "c"), rows, replace = TRUE)
    identical(sessions$mixed$run(list(words = words, x = x)), list(y = 2 * x, codes = code_of(words)))
  })
}

# predict() on a classifier (Int64 labels, a sequence of maps), a token model (Int64 inputs), a
# model computing from every type, and values refused before running: the answers worked out
# in R.
tree <- RSession$from_path(fixture("iris_tree.onnx"))
encoder <- RSession$from_path(fixture("token_embedding.onnx"))
compute <- RSession$from_path(fixture("typed_compute.onnx"))
sequences <- RSession$from_path(fixture("sequence_length.onnx"))
dictionary <- RSession$from_path(fixture("map_input.onnx"))
scaled <- RSession$from_path(fixture("scaled.onnx"))
looping <- RSession$from_path(fixture("long_loop.onnx"))
leaf_probabilities <- rbind(c(1, 0, 0), c(0, 0.907, 0.093), c(0, 0.022, 0.978))
successful_predict <- function(i) {
  rows <- 1 + i %% 5
  switch(1 + i %% 5, {
    X <- as.matrix(iris[sample(150, rows), 1:4])
    leaf <- ifelse(X[, 3] <= 2.45, 1, ifelse(X[, 4] <= 1.75, 2, 3))
    scored <- predict(tree, unname(X))
    identical(scored$label, max.col(leaf_probabilities)[leaf] - 1) &&
      isTRUE(all.equal(unname(scored$probabilities), leaf_probabilities[leaf, , drop = FALSE], tolerance = 1e-6))
  }, {
    ids <- matrix(sample(0:15, rows * 3, replace = TRUE), rows)
    scored <- predict(encoder, list(input_ids = ids, attention_mask = matrix(1L, rows, 3)))
    identical(scored$tokens, rep(3, rows)) &&
      isTRUE(all.equal(scored$embedding, cbind(rowMeans(ids), rowMeans(ids %% 3)), tolerance = 1e-6))
  }, {
    i64 <- sample(c(-2^40, 2^31, 2^53 - 1, 0), rows, replace = TRUE)
    flag <- sample(c(TRUE, FALSE), rows, replace = TRUE)
    text <- sample(c("a", "b", "q", NA), rows, replace = TRUE)
    scored <- predict(compute, list(i64 = i64, f64 = 1, flag = flag, u8 = 255L, i32 = 1L, f16 = 0.5, text = text),
                      outputs = c("i64_plus_one", "flag_not", "u8_as_int8", "text_upper"), na_string = "b")
    identical(scored, list(i64_plus_one = i64 + 1, flag_not = !flag, u8_as_int8 = -1L,
                           text_upper = unname(c(a = "A", b = "B", q = "?")[ifelse(is.na(text), "b", text)])))
  }, {
    refused <- tryCatch(predict(compute, list(i64 = c(1, 0.5), f64 = 1, flag = TRUE, u8 = 1L, i32 = 1L, f16 = 1, text = "a")),
                        mivela_input_validation_error = conditionMessage)
    identical(refused, "Input validation failed: Input 'i64' cannot be sent as Int64: element [2] is 0.5, not a whole number")
  }, {
    # A sequence, a map, initializers given, and a run stopped at its time limit.
    parts <- lapply(seq_len(rows), function(j) matrix(as.double(sample(-9:9, 2 * j, replace = TRUE)), j))
    scale <- i %% 3
    timed_out <- tryCatch(predict(looping, 1e6, timeout = 0.005), mivela_timeout_error = function(e) TRUE)
    identical(predict(sequences, parts), list(count = as.double(rows), joined = do.call(rbind, parts))) &&
      identical(predict(dictionary, c(b = scale, a = -1, zz = 3)), matrix(c(-1, scale), 1)) &&
      identical(predict(scaled, matrix(1, rows, 3), initializers = list(scale = scale)),
                matrix(scale + c(0, 1, 2), rows, 3, byrow = TRUE)) &&
      isTRUE(timed_out)
  })
}

# Runs stopped at a time limit, among the other predictions, raise the runtime's and the
# allocator's pools by 6 to 9 MB over the first few hundred steps, which then hold (flat over the
# next 2,700 steps at a third of the full size): not the library's growth, so those steps are
# played here, before anything is measured.
for (i in seq_len(1000)) successful_predict(i)

# One failing call per error kind: the call and the exact text R reports.
info <- TensorInfo$new("x", 1L, "t")
stale <- unserialize(serialize(sessions$identity, NULL))
m <- matrix(1, 1, 3)
three_in_2x2 <- with_raw_dim(c(11L, 12L, 13L), c(2L, 2L))
huge_empty <- array(numeric(0), c(0L, .Machine$integer.max, .Machine$integer.max, .Machine$integer.max))
set_global_subset("soak_failing", function(x, i) stop("refused"))
failing_list <- structure(list(x = 1), class = "soak_failing")
failing_kinds <- list(
  not_na = list(quote(RSession$from_path(NA_character_)), "Must not be NA."),
  empty = list(quote(RSession$from_path(character())), "Expected non zero length"),
  not_scalar = list(quote(RSession$from_path(c("a", "b"))), "Expected Scalar, got Strings"),
  not_text = list(quote(RSession$from_path(1)), "Expected Strings got Doubles"),
  not_logical = list(quote(.Call(mivela:::wrap__make_mivela_wrappers, 1, "p")), "Expected Logicals got Doubles"),
  not_integer = list(quote(TensorInfo$new("x", c(1, 2), "t")), "Expected Integers got Doubles"),
  not_list = list(quote(sessions$identity$run(1L)), "Expected List got Integers"),
  not_external_pointer = list(quote(.Call(mivela:::wrap__TensorInfo__get_name, "x")), "Expected ExternalPtr got Strings"),
  wrong_class = list(quote(.Call(mivela:::wrap__RSession__get_model_path, info)),
                     "Incorrect external pointer type mivela::RSession"),
  null_handle = list(quote(.Call(mivela:::wrap__RSession__run, stale, list(x = 1))),
                     "expected non-null pointer in externalptr, instead ExternalPtr"),
  runtime_not_found = list(quote({
    runtime <- Sys.getenv("ORT_DYLIB_PATH")
    Sys.unsetenv("ORT_DYLIB_PATH")
    Sys.setenv(R_PACKAGE_DIR = "/nonexistent")
    on.exit({
      Sys.setenv(ORT_DYLIB_PATH = runtime)
      Sys.unsetenv("R_PACKAGE_DIR")
    })
    RSession$from_path(fixture("identity.onnx"))
  }), paste0("Evaluation error in [\"ONNX Runtime library not found. Please call install_onnx_runtime() ",
             "with an explicit destdir to download it.\"].")),
  model_missing = list(quote(RSession$from_path("no/such/model.onnx")), session_error(paste0(
    "Model load failed: Failed to load model from no/such/model.onnx: File at `no/such/model.onnx` does not exist"))),
  model_special = list(quote(RSession$from_path("/dev/null")), session_error(paste0(
    "Model load failed: Failed to load model from /dev/null: File at `/dev/null` is a character device, ",
    "not a regular file"))),
  model_invalid = list(quote(RSession$from_path(fixture("not_a_model.onnx"))), NA),  # the runtime's own text
  no_input_data = list(quote(sessions$identity$run(list())), session_error("Input validation failed: No input data provided")),
  unnamed = list(quote(sessions$identity$run(list(1))), session_error("Input validation failed: Input data must be a named list")),
  required = list(quote(sessions$add_mul$run(list(a = m))),
                  session_error("Input validation failed: Required input 'b' not provided")),
  unexpected = list(quote(sessions$identity$run(list(x = 1, z = 2))),
                    session_error("Input validation failed: Unexpected input 'z' provided")),
  fetch = list(quote(sessions$identity$run(failing_list)), session_error(paste0(
    "Data conversion failed: Failed to access input at index 1: Evaluation error in `[[`(<List of length 1>, 1)."))),
  not_numeric = list(quote(sessions$identity$run(list(x = TRUE))),
                     session_error("Data conversion failed: Input must be numeric (integer or real)")),
  length_mismatch = list(quote(sessions$identity$run(list(x = three_in_2x2))), session_error(
    "Data conversion failed: Data length 3 doesn't match expected shape [2, 2] (expected 4 elements)")),
  overflow = list(quote(sessions$identity$run(list(x = huge_empty))), session_error(
    "Data conversion failed: Failed to create ndarray: ShapeError/Overflow: arithmetic overflow")),
  inference = list(quote(sessions$int64_in$run(list(x = 1:3))), NA),  # prefix checked below
  int64_output = list(quote(sessions$int64_out$run(list(x = c(1.5, 2)))),
                      session_error("Data conversion failed: Unsupported output data type for 'labels'")),
  map_output = list(quote(sessions$map_out$run(list(x = m))),
                    session_error("Data conversion failed: Unsupported output data type for 'probs'"))
)
# Texts that quote the runtime: learn them once, then every repetition must give the same.
for (kind in names(failing_kinds)) {
  if (is.na(failing_kinds[[kind]][[2]])) failing_kinds[[kind]][[2]] <- error_text(eval(failing_kinds[[kind]][[1]]))
}
stopifnot(startsWith(failing_kinds$inference[[2]], 'Evaluation error in ["Inference failed: Inference execution failed: '),
          startsWith(failing_kinds$model_invalid[[2]], 'Evaluation error in ["Model load failed: Failed to load model from '))

failing_round <- function(i) {
  right <- 0
  for (kind in failing_kinds) right <- right + identical(error_text(eval(kind[[1]])), kind[[2]])
  right
}

# Whether a session of one of these models answers right.
answers_right <- function(session, file) {
  switch(file,
    identity.onnx = identical(session$run(list(x = c(1, -2, 3)))$y, c(1, -2, 3)),
    add_mul.onnx = identical(session$run(list(a = m, b = 2 * m)), list(sum = c(3, 3, 3), product = c(2, 2, 2))),
    linear.onnx = identical(session$run(list(x = m))$y, c(2.5, 1.5)),
    string_input.onnx = identical(session$run(list(words = c("b", "a")))$codes, c(2, 1)),
    mlp.onnx = length(session$run(list(x = matrix(0.5, 2, 64)))$logits) == 20,
    described.onnx = identical(model_metadata(session)$version, 7) && identical(session$run(list(x = 1))$y, 1))
}

load_models <- c("identity.onnx", "add_mul.onnx", "linear.onnx", "string_input.onnx", "mlp.onnx")
load_cycle <- function(i) {
  file <- load_models[[1 + i %% length(load_models)]]
  session <- RSession$from_path(fixture(file))
  described <- length(session$get_input_info()) >= 1 && length(session$get_output_info()) >= 1
  ok <- answers_right(session, file)
  rm(session)
  invisible(gc())
  described && ok
}

# A session of onnx_session() (bytes or path kept, one thread or two), a copy of it rebuilt, both
# used and closed; every other cycle empties the cache of rebuilt models, so that both the
# rebuilding and the cache's reuse are exercised.
travel_models <- c("identity.onnx", "add_mul.onnx", "described.onnx")
travel_cycle <- function(i) {
  file <- travel_models[[1 + i %% length(travel_models)]]
  session <- onnx_session(fixture(file), threads = 1 + i %% 2, keep_bytes = i %% 3 != 0)
  copy <- unserialize(serialize(session, NULL))
  ok <- answers_right(copy, file) && answers_right(session, file)
  close(copy)
  close(session)
  if (i %% 2 == 0) onnx_session_cache(release = TRUE)
  rm(session, copy)
  invisible(gc())
  ok
}

passed <- 0
failed <- 0
check <- function(ok, what) {
  if (ok) passed <<- passed + 1 else {
    failed <<- failed + 1
    cat("  FAILED:", what, "\n")
  }
}

phase <- function(name, n, calls_per_step, step) {
  warm_up <- n %/% 10
  before <- probe_counts()
  right <- 0
  started <- proc.time()[["elapsed"]]
  trace <- numeric()
  for (i in seq_len(n)) {
    if (i == warm_up + 1) rss_start <- rss_after_gc()
    right <- right + step(i)
    if (i %% max(1, n %/% 10) == 0) trace <- c(trace, rss_after_gc())
  }
  seconds <- proc.time()[["elapsed"]] - started
  rss_end <- rss_after_gc()
  after <- probe_counts()
  calls <- n * calls_per_step
  cat(sprintf("%-9s %6d steps, %7d calls in %6.1f s: right %d/%d; RSS after gc %.1f -> %.1f MB over the last %d steps (%+.2f MB); registry %d -> %d; live sessions %d -> %d\n",
              name, n, calls, seconds, right, calls, rss_start, rss_end, n - warm_up, rss_end - rss_start,
              before[["registry"]], after[["registry"]], before[["sessions"]], after[["sessions"]]))
  cat(sprintf("          RSS after gc at each tenth: %s MB\n", paste(sprintf("%.1f", trace), collapse = " ")))
  # Each wrong result is a finding; the phase's calls pass together.
  if (right == calls) passed <<- passed + 1 else failed <<- failed + (calls - right)
  check(rss_end - rss_start < limit_mb, sprintf("%s: resident memory grew by %.2f MB", name, rss_end - rss_start))
  check(after[["registry"]] == before[["registry"]], sprintf("%s: registry %d -> %d", name, before[["registry"]], after[["registry"]]))
  check(after[["sessions"]] == before[["sessions"]], sprintf("%s: live sessions %d -> %d", name, before[["sessions"]], after[["sessions"]]))
}

set.seed(20240611)
cat(sprintf("soak: scale %g, memory limit %d MB per phase, warm-up the first tenth of each\n", scale, limit_mb))
phase("runs", counts[["runs"]], 1, successful_run)
phase("predicts", counts[["predictions"]], 1, successful_predict)
# Whatever the failing calls print on R's console goes to a file, counted; a text connection
# would itself keep R cells per use and spoil the figures.
console_file <- tempfile()
console <- file(console_file, open = "w")
sink(console, type = "message")
phase("failures", counts[["failures"]], length(failing_kinds), failing_round)
sink(type = "message")
close(console)
printed <- length(readLines(console_file))
cat(sprintf("          lines the failing calls printed on the console: %d\n", printed))
check(printed == 0, sprintf("failures: %d lines printed on the console", printed))
phase("loads", counts[["loads"]], 1, load_cycle)
phase("travels", counts[["travels"]], 1, travel_cycle)
onnx_session_cache(release = TRUE)
finish(passed, failed)
