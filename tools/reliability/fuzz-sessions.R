# The fuzz target's part for the sessions of onnx_session(): records (the list a session keeps
# to be rebuilt from) with every field damaged in turn, model bytes that are not models, thread
# counts and cache sizes of every kind, copies that arrive empty, and sessions made unloaded
# from a record (what chunked scoring sends to workers). Sourced by
# fuzz-values.R, whose tables it extends.

option_fields <- list(threads = NA_integer_, optimization = "all", arena = TRUE, memory_pattern = TRUE,
                      inter_op_threads = NA_integer_, execution_mode = "sequential",
                      dimensions = stats::setNames(numeric(), character()), providers = list(),
                      log_level = NA_character_, log_id = NA_character_, spinning = FALSE,
                      config = stats::setNames(character(), character()))

bytes_record <- function(bytes, options = option_fields) {
  list(model = bytes, file = NA_character_, hash = digest::digest(bytes, algo = "sha256", serialize = FALSE),
       size = length(bytes), options = options, closed = FALSE)
}

path_record <- function(path, options = option_fields) {
  list(model = NULL, file = path, hash = NA_character_, size = NA_real_, options = options, closed = FALSE)
}

fixture_bytes <- function() {
  path <- pick(fixture_paths)
  readBin(path, "raw", file.size(path))
}

# A value for one option: mostly one it accepts, else anything.
odd_option <- function(pools) {
  pick(list(value(pools), 0L, -1, 1.5, 2^31, Inf, NA, "all", "fast", c(1L, 2L), TRUE, c(batch = 1),
            c(n = 0), c(n = 1e300), stats::setNames(2, NA), stats::setNames(3, ""), stats::setNames(4, "a\u00e9"),
            # The providers, log, spinning and config options: names, paths and entries of every kind.
            list(list(name = "XNNPACK")), list(list(name = "WebGPU", options = c(a = "1"))), list(list(name = "CPU")),
            list(list(name = "QNN", options = c(backend_path = "/lib/x.so"))), list(list(name = "DML", options = c(x = "C:\\x"))),
            list(list(name = "XNNPACK"), list(name = "XNNPACK")), list("XNNPACK"), list(list(name = NA_character_)),
            "warning", "loud", strrep("x", 300), NA_character_, NA, c(TRUE, FALSE),
            c(session.set_denormal_as_zero = "1"), c(session.use_env_allocators = "2"),
            c(session.model_external_initializers_file_folder_path = "/tmp"), c(a = "1", a = "1")))
}

damaged_record <- function(pools) {
  record <- if (chance(0.5)) bytes_record(fixture_bytes()) else path_record(pick(paths()))
  switch(sample.int(6, 1),
    { field <- pick(names(option_fields)); record$options[field] <- list(odd_option(pools)) },
    { record[pick(names(record))] <- list(value(pools)) },
    { record[[pick(names(record))]] <- NULL },
    { record$model <- as.raw(sample(0:255, sample(0:64, 1), TRUE)); record$hash <- "made up" },
    { record$model <- record$model[seq_len(sample(0:length(record$model), 1))] },
    { names(record) <- rev(names(record)) }
  )
  record
}

good_record <- function() {
  options <- option_fields
  options$threads <- pick(list(NA_integer_, 1L, 2))
  options$optimization <- pick(list("all", "basic", "none"))
  options$dimensions <- pick(list(option_fields$dimensions, c(n = 2), c(batch = 1)))
  options$log_level <- pick(list(NA_character_, "fatal", "error"))
  options$spinning <- pick(list(TRUE, FALSE, NA))
  options$config <- pick(list(option_fields$config, c(session.intra_op.allow_spinning = "0", session.set_denormal_as_zero = "1")))
  if (chance(0.7)) bytes_record(fixture_bytes(), options) else path_record(normalizePath(pick(fixture_paths)), options)
}

# What R chooses for the options a record leaves to the process (threads and spinning).
chosen_defaults <- list(threads = 1L, spinning = FALSE, from = "the fuzz target")

# A session made now, so that closing or rebuilding it changes nothing the rest of the batch
# holds: live, or a copy that arrived empty.
fresh_session <- function() {
  made <- .Call(routines$session_create, good_record(), chosen_defaults, NULL, NULL, NULL)
  if (chance(0.5)) made else unserialize(serialize(made, NULL))
}

# Pool handles are shared by the batch; the routines that change a handle get fresh ones.
unshared <- function(v) if (typeof(v) == "externalptr") fresh_session() else v

usual$record <- function(pools) if (chance(0.5)) good_record() else damaged_record(pools)
usual$threads <- function(pools) if (chance(0.8)) pick(list(1L, 2L, 1)) else pick(list(0L, NA_integer_, 1.5, "2", 2^31))
usual$capacity <- function(pools) if (chance(0.8)) pick(list(0L, 1L, 2L)) else pick(list(-1L, NA_integer_, 2))
usual$release <- function(pools) pick(list(TRUE, FALSE))
usual$fresh <- function(pools) fresh_session()
usual$folder <- function(pools) pick(list(NULL, NULL, tempdir(), "no such folder"))
# Where a new session profiles to or writes its optimized model: mostly nowhere.
usual$written <- function(pools) {
  # The optimized model's file comes with the name it takes once written (two texts).
  pick(list(NULL, NULL, NULL, file.path(tempdir(), "fuzz-profile"), file.path(tempdir(), "fuzz.onnx"),
            file.path(tempdir(), c("fuzz-pending.onnx", "fuzz.onnx")),
            file.path(tempdir(), "no such folder", "x.onnx"), 1L, NA_character_, c("a", "b")))
}
usual$keys <- function(pools) pick(list(c("cache_dir", "threads"), "path", character(), NA_character_, 1L, value(pools)))
usual$value <- function(pools) value(pools)
# A model's key as chunks send it: a fresh session's, one with a hash altered or malformed, or anything.
usual$key <- function(pools) {
  key <- .Call(routines$session_key, .Call(routines$session_create, good_record(), chosen_defaults, NULL, NULL, NULL))
  if (is.null(key) || chance(0.2)) return(value(pools))
  if (chance(0.3)) substr(key$hash, 1, 1) <- if (substr(key$hash, 1, 1) == "0") "1" else "0"
  if (chance(0.2)) key$hash <- pick(list("sha256", toupper(key$hash), NA_character_, c(key$hash, key$hash)))
  if (chance(0.2)) key$external <- pick(list(c(x.bin = key$hash), c(key$hash), c("../x" = "zz")))
  key
}
usual$options <- function(pools) if (chance(0.8)) good_record()$options else value(pools)
# A model's bytes: a fixture's, damaged or whole, or anything.
usual$defaults <- function(pools) if (chance(0.2)) value(pools) else chosen_defaults

usual$bytes <- function(pools) {
  if (chance(0.3)) return(value(pools))
  bytes <- fixture_bytes()
  if (chance(0.5) && length(bytes)) bytes[sample.int(length(bytes), 1)] <- as.raw(sample(0:255, 1))
  if (chance(0.3)) bytes <- bytes[seq_len(sample(0:length(bytes), 1))]
  bytes
}

# Arguments that get another kind than their name asks for: handles that the call may change,
# and bytes that are anything.
signatures$session_restore[[1]] <- "fresh"
signatures$session_close <- "fresh"
signatures$sha256 <- "value"
routine_weights <- c(routine_weights, thread_limit = 0.1, sha256 = 0.5, external_locations = 1, read_external_files = 0.5, read_file = 0.5,
                     dimension_symbols = 1, classifier_outputs = 1, model_file_facts = 1, session_create = 3, session_restore = 2, session_close = 1, session_state = 0.5,
                     session_record = 0.5, session_settings = 0.5, session_file = 0.5, session_cache = 0.3,
                     model_metadata = 1, session_file_stamp = 0.5, session_unloaded = 1, providers = 0.1,
                     provider_names = 0.1, path_like_options = 0.5, config_keys = 0.1, session_end_profiling = 0.5,
                     session_key = 0.5, session_cached = 1, routine_table = 0.1)
changes_handle <- c("session_restore", "session_close")
# A session's $run() reads its inputs from the method's frame: an environment holding them,
# mostly; the text of a failure is raised as given, so it is given the library's texts or
# values that are not one text.
signatures$session_run <- c("session", "frame")
signatures$raise_module_text <- "module_text"
usual$frame <- function(pools) list2env(list(inputs = value(pools)))
usual$module_text <- function(pools) {
  pick(list("Evaluation error in [\"Input validation failed: No input data provided\"].", "Inference failed: x",
            NA_character_, c("a", "b"), character(), 1, NULL, list("a")))
}
# Three arguments each given anything half the time would rarely reach the loading of a model.
usual_shares <- c(usual_shares, session_create = 0.8, session_restore = 0.8, session_run = 0.8, raise_module_text = 1)

is_onnx_session <- function(x) typeof(x) == "externalptr" && identical(attr(x, "class"), c("onnx_session", "RSession"))
valid_value <- c(valid_value, list(
  session_create = function(v, args) is_onnx_session(v),
  thread_limit = function(v, args) is.integer(v) && length(v) == 1 && v >= 4L,
  sha256 = function(v, args) is_text(v) && grepl("^[0-9a-f]{64}$", v),
  external_locations = function(v, args) is.character(v),
  read_external_files = function(v, args) is.list(v) && length(v) == length(args[[2]]),
  read_file = function(v, args) is.raw(v) && length(v) > 0,
  dimension_symbols = function(v, args) is.character(v),
  classifier_outputs = function(v, args) is.null(v) || (is.list(v) && is.character(v$labels) && length(v$labels) > 0),
  model_file_facts = function(v, args) {
    is.list(v) && identical(names(v), c("ir_version", "opset_import", "producer_version")) && is.double(v$opset_import) &&
      length(names(v$opset_import)) == length(v$opset_import) && is_text(v$producer_version)
  },
  # The warnings to raise (thread counts brought down to this machine's), and the session live.
  session_restore = function(v, args) is.character(v) && .Call(routines$session_state, args[[1]]) == "live",
  session_close = function(v, args) isTRUE(v) || isFALSE(v),
  session_state = function(v, args) is_text(v) && v %in% c("live", "closed", "restorable", "empty", "foreign", "not_a_handle"),
  session_record = function(v, args) is.null(v) || is.list(v),
  session_settings = function(v, args) {
    is.null(v) || (is.list(v) && identical(names(v), c("threads", "threads_by_default", "optimization", "arena",
      "memory_pattern", "inter_op_threads", "execution_mode", "dimensions", "providers", "log_level", "log_id",
      "spinning", "spinning_by_default", "chosen_from", "config", "profile", "save_optimized")))
  },
  providers = function(v, args) is.character(v) && "CPU" %in% v,
  provider_names = function(v, args) is.character(v),
  path_like_options = function(v, args) is.character(v) && all(v %in% args[[1]]),
  config_keys = function(v, args) is.character(v) && length(v) == 4,
  session_end_profiling = function(v, args) is.list(v) && identical(names(v), c("file", "ended_before")) &&
    is.character(v$file) && length(v$file) == 1 && is.logical(v$ended_before) && length(v$ended_before) == 1,
  session_key = function(v, args) is.null(v) || (is.list(v) && identical(names(v), c("hash", "external")) &&
                                                 grepl("^[0-9a-f]{64}$", v$hash)),
  # A key finds only a model this process loaded from bytes with those hashes, or nothing.
  session_cached = function(v, args) {
    is.list(v) && identical(names(v), c("session", "warnings")) && is.character(v$warnings) &&
      (is.null(v$session) || is_onnx_session(v$session))
  },
  session_file = function(v, args) is.character(v) && length(v) == 1,
  # The first misfit names one of the inputs given, a clash two places in them.
  input_shapes = function(v, args) {
    is.list(v) && identical(names(v), c("misfit", "batch", "shared")) && is.integer(v$misfit) && length(v$misfit) == 1 &&
      v$misfit >= 0 && v$misfit <= length(args[[2]]) && is.integer(v$shared) && length(v$shared) %in% c(0, 4) &&
      (is.null(v$batch) || (is.double(v$batch) && length(v$batch) == 1 && v$batch >= 0))
  },
  shape_fits = function(v, args) isTRUE(v) || isFALSE(v),
  shapes_fit_as_known = function(v, args) isTRUE(v) || isFALSE(v),
  input_key = function(v, args) is.null(v) || is_text(v),
  session_file_stamp = function(v, args) is.list(v) && identical(names(v), c("loaded", "now")),
  file_stamp = function(v, args) is.character(v) && length(v) == 1,
  number_texts = function(v, args) is.character(v) && length(v) == length(args[[1]]) && !anyNA(v),
  json_object = function(v, args) is.raw(v) && length(v) >= 2 && v[[1]] == charToRaw("{") && v[[length(v)]] == charToRaw("}"),
  session_unloaded = function(v, args) is_onnx_session(v) && .Call(routines$session_state, v) == "restorable",
  session_cache = function(v, args) is.list(v) && identical(names(v), c("model", "sessions", "uses")),
  model_metadata = function(v, args) is.list(v) && length(v) == 7 && is.character(v$custom),
  routine_table = function(v, args) is.list(v) && identical(names(v), c("name", "args")) && is.character(v$name) &&
    length(v$args) == length(v$name) && all(vapply(v$args, is.character, NA))
))
known_errors <- c(known_errors, "^a text is needed$",
  "^Not a usable session record: ", "^A thread count must be one whole number of at least 1$",
  "^The cache size must be (one integer|0 or more)$", "^A closed session's record makes no session$",
  "^This session was closed$", "^Model load failed: Failed to read model metadata: ",
  "^The bytes to hash must be a raw vector$", "^The model must be a raw vector of its bytes$",
  "^The file names must be text$", "^Model load failed: The model's external data file ",
  "^Option keys and values must be texts of one length$", "^Option providers names ",
  "^Execution provider error: ", "^Model load failed: Failed to ",
  "^A model key (is a list of two|holds texts|holds SHA-256 hashes|names its external files)$",
  "^The optimized model's files are (two texts|named)$", "^The numbers to write must be doubles$",
  "^The body to scan must be raw bytes$", "^The texts to join must be a character vector$",
  "^The count of rows must be one positive integer that divides the values$",
  "^There must be one key per column$", "^The kind of number text must be 0, 1 or 2$",
  "^Each member needs its key, value, kind of number text and column keys$",
  "^A member's value must be doubles or one JSON text$", "^A member's doubles must be a vector or a matrix$",
  "^Model load failed: Cannot (open|read) ",
  "^This onnx_tensor (was made in another process|came from a session that is closed|was closed: close\\(\\) released its values$)",
  "^The batch must be NULL or one number$",
  "^An onnx_tensor cannot hold elements of type ", "^The dims of an onnx_tensor must be whole numbers, 0 or more$",
  "^Output '.*' is not a tensor, so it cannot stay an onnx_tensor$", "^The tensor of '.*' is in memory the CPU cannot read$",
  "^The chosen defaults must be list\\(threads = <count>, spinning = TRUE or FALSE, from = <text>\\)$",
  "^The server's settings (have no '|holding ')", "^The server's setting '", "^'[a-z_]+' must be one double$"
)

# The corrupted bytes of a model file, given as the model of a new session and of one made
# unloaded; where they load, the session is described, its metadata read, and a copy of it rebuilt.
fuzz_model_bytes <- function(where, file, checked_call) {
  bytes <- readBin(file, "raw", file.size(file))
  # As chunked scoring sends them: unloaded, then loaded where they arrive.
  unloaded <- checked_call(where, "session_unloaded", list(bytes_record(bytes)))
  if (is.null(unloaded$error)) checked_call(where, "session_restore", list(unloaded$value, chosen_defaults, 1L))
  made <- checked_call(where, "session_create", list(bytes_record(bytes), chosen_defaults, NULL, NULL, NULL))
  if (!is.null(made$error)) return(FALSE)
  checked_call(where, "model_metadata", list(made$value))
  checked_call(where, "model_file_facts", list(bytes))
  copy <- unserialize(serialize(made$value, NULL))
  checked_call(where, "session_restore", list(copy, chosen_defaults, 1L))
  checked_call(where, "session_close", list(copy))
  TRUE
}

# The pools gain a session of onnx_session() and a copy of it that arrived empty; calls that
# would rebuild or close them get fresh sessions instead (see unshared()).
pools_without_travellers <- make_pools
make_pools <- function(seed) {
  pools <- pools_without_travellers(seed)
  made <- .Call(routines$session_create, bytes_record(readBin(fixture_paths[[2]], "raw", 1e6)), chosen_defaults, NULL, NULL, NULL)
  pools$sessions <- c(pools$sessions, list(made))
  pools$foreign <- c(pools$foreign, list(unserialize(serialize(made, NULL))))
  pools$tensors <- fuzz_tensors()
  pools
}

# onnx_tensor()s of a few types and ranks, one kept from a run, one whose session is closed, one
# closed itself, and one that arrived empty (the oldest serialization writes its marker as plain
# data).
fuzz_tensors <- function() {
  tensor <- function(...) .Call(routines$tensor_make, ...)[[1]]
  state <- fixture_paths[grepl("streaming_state", fixture_paths)]
  closing <- RSession$from_path(state)
  kept <- .Call(routines$predict_tensors, closing, list(audio = matrix(0.5, 1, 4), state = array(1, c(2, 1, 4)), sr = 8000L),
                list(NULL, NULL, integer()), NULL, TRUE, NULL, FALSE, NULL, "state_out")$state_out
  .Call(routines$session_close, closing)
  closed <- tensor(c(1, 2), "Float32", 2, NULL)
  .Call(routines$tensor_close, closed)
  list(tensor(array(1, c(2, 1, 4)), "Float32", c(2, 1, 4), NULL), tensor(c(1, 2), "Float64", 2, NULL),
       tensor(8000L, "Int64", numeric(), NULL), tensor(c("a", NA), "String", 2, "z"), tensor(TRUE, "Bool", 1, NULL),
       tensor(numeric(), "Float32", c(0, 3), NULL), kept, closed,
       unserialize(serialize(tensor(1, "Float32", 1, NULL), NULL, version = 2)))
}
