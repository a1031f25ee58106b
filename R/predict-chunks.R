# Scoring newdata in row chunks on the current future plan. Every chunk of a call is scored by
# the model the session holds. Workers keep the models they load in their cache of sessions that
# travel (onnx_session_cache(), bounded), keyed by hashes of the bytes they got; so chunks go
# with the model's key alone once the session's first call has sent them its bytes (see
# first_round_model()), and a worker that does not hold the model answers with a miss (a future
# has no way back to the caller but its value). The chunks missed go again with the model's
# bytes, never its path. Only the inputs whose first dimension is the batch are
# split, and only outputs whose first dimension is the batch are joined: chunks assume that rows
# are scored independently.

score_in_chunks <- function(session, inputs, signature, options, chunk_size, retries = 1L) {
  daemons <- partition_backend() == "mirai"
  if (!daemons) need_package(c("future.apply", "progressr"), "chunk_size (scoring chunks on a future plan)")
  size <- chunk_size_arg(chunk_size)
  split <- batch_inputs(inputs, signature)
  rows <- batch_rows(inputs$dims[split])
  ranges <- row_ranges(rows, size)
  # With a fixed batch, each chunk is filled up to whole batches on its worker.
  if (!is.null(inputs$batch)) for (count in unique(ranges$counts)) check_batch_fill(inputs, count, inputs$batch)
  check_row_outputs(session, inputs, signature, options, split, chunk_parts)
  local <- !daemons && inherits(future::plan("next"), "uniprocess")
  if (!local && is.null(inputs$batch) && too_little_work(signature, rows)) return(score_rows(session, inputs, options))
  model <- if (local) session else model_for_workers(session, signature)
  batch_part <- list(values = inputs$values[split], dims = inputs$dims[split])
  chunks <- lapply(seq_along(ranges$firsts), function(k) {
    rows_of(batch_part, seq(ranges$firsts[[k]], length.out = ranges$counts[[k]]), options$layout)
  })
  # The inputs sent whole go once with the scoring function, not with every chunk.
  whole <- inputs
  whole$values[split] <- list(NULL)
  whole$dims[split] <- list(NULL)
  whole$row_names <- NULL
  # Not on a future plan: there a worker stopped mid-chunk was seen to hold future::resolved()
  # in a read that does not return, so the caller could not keep a deadline.
  if (daemons) {
    parts <- chunks_on_daemons(model, chunks, whole, split, options, ranges, retries, signature)
    note_chunk_seconds(signature, parts, rows)
    return(join_rows(lapply(parts, `[[`, "values"), ranges$counts, ranges$counts, options$layout,
                     "chunks of it cannot be joined; score without chunk_size"))
  }
  progress <- progressr::progressor(steps = length(chunks))
  score <- function(model, which) {
    scorer <- chunk_scorer(model, whole, split, options, session_cache_size(), progress)
    chunk_worker_call(future.apply::future_lapply(chunks[which], scorer, future.packages = "mivela"))
  }
  # Workers that may keep no model (a cache of size 0) could only miss it: they get the bytes.
  parts <- score(if (local) session else first_round_model(model, signature), seq_along(chunks))
  missed <- which(vapply(parts, inherits, NA, "mivela_chunk_miss"))
  if (length(missed)) parts[missed] <- score(model$bytes(), missed)
  if (!local) workers_hold_model(signature)
  note_chunk_seconds(signature, parts, rows)
  parts <- lapply(parts, `[[`, "values")
  join_rows(parts, ranges$counts, ranges$counts, options$layout, "chunks of it cannot be joined; score without chunk_size")
}

# Chunks pay only when the work outweighs sending them and their results (0.05 to 0.2 s a call
# with local workers): a call that the session's earlier chunked calls say would take less
# than `getOption("mivela.chunk_min_seconds", 0.2)` seconds is scored here instead.
too_little_work <- function(signature, rows) {
  per_row <- signature$sent$seconds_per_row
  least <- getOption("mivela.chunk_min_seconds", 0.2)
  if (!is.numeric(least) || length(least) != 1L || is.na(least) || least < 0) {
    mivela_stop("The option mivela.chunk_min_seconds must be a number of seconds, 0 or more.", "mivela_option_error")
  }
  !is.null(per_row) && rows * per_row < least
}

# The workers' scoring time per row, for too_little_work() in later calls.
note_chunk_seconds <- function(signature, parts, rows) {
  seconds <- sum(vapply(parts, `[[`, 0, "seconds"))
  if (rows > 0) signature$sent$seconds_per_row <- seconds / rows
}

# What the refusals of outputs that cannot be joined say for chunks.
chunk_parts <- list(what = "chunks of it cannot be joined: chunk_size assumes that rows are scored independently",
                    fix = "Score without chunk_size, or leave the output out with `outputs`.")

chunk_size_arg <- function(chunk_size) {
  if (!is.numeric(chunk_size) || length(chunk_size) != 1L || !is.finite(chunk_size) || chunk_size < 1 ||
      chunk_size != round(chunk_size)) {
    shown <- if (is.numeric(chunk_size) && length(chunk_size) == 1L) format(chunk_size) else describe_value(chunk_size)
    input_stop(sprintf("chunk_size must be NULL or a whole number of rows, at least 1 (and finite); it is %s.", shown))
  }
  chunk_size
}

# The inputs that chunks split along their first dimension, the batch: with a fixed batch all of
# them (every input has it, see fit_declared_dims()); otherwise those whose first dimension the model
# leaves open, unless it names that dimension only as a later dimension of an input (a length,
# say). The others (a bias of fixed size, a rank-0 option) go whole to every chunk.
batch_inputs <- function(inputs, signature) {
  declared <- signature$inputs
  if (!is.null(inputs$batch)) return(seq_along(declared))
  firsts <- unlist(lapply(declared, function(input) input$symbols[1L]))
  later <- unlist(lapply(declared, function(input) input$symbols[-1L]))
  later_only <- setdiff(later[nzchar(later)], firsts)
  is_batch <- vapply(seq_along(declared), function(i) {
    # A sequence or a map goes whole.
    if (is.na(declared[[i]]$element_type)) return(FALSE)
    dims <- declared[[i]]$dims
    # A model that does not state the shape: what has rows is split, as the model cannot say.
    if (!length(dims)) return(length(inputs$dims[[i]]) >= 1L)
    is.na(dims[[1L]]) && !(declared[[i]]$symbols[[1L]] %in% later_only)
  }, NA)
  split <- which(is_batch)
  if (!length(split)) {
    input_stop(paste("chunk_size splits newdata along the batch, the first dimension of the inputs that the model",
                     "leaves open, but every input of this model has a fixed first dimension or none: score without chunk_size."))
  }
  split
}

# What the workers score with: `key`, the model's key with its options, which finds the model
# in a worker's cache, and `bytes()`, a session not loaded yet made from the model's bytes, for
# the chunks that missed: those the session keeps, or those of the file it loaded, read now
# (file_model()).
model_for_workers <- function(session, signature) {
  record <- call_native(.Call(mivela_session_record, session))
  if (is.raw(record$model)) {
    key <- call_native(.Call(mivela_session_key, session))
    return(list(key = model_key(key, record$options),
                bytes = function() call_native(.Call(mivela_session_unloaded, record))))
  }
  file_model(session, signature, if (is.null(record)) from_path_options else record$options)
}

# What a worker looks its cache up with: the hashes of the model's bytes and of its external data
# files (mivela_session_key()), and the options it is loaded with.
model_key <- function(key, options) structure(list(key = key, options = options), class = "mivela_model_key")

# RSession$from_path()'s fixed settings, as onnx_session() takes them. from_path() also asks the
# runtime to prefer its most efficient devices (a selection policy); mivela registers no
# execution provider library, so the CPU is the only device either way and the workers' sessions
# compute what the caller's does.
from_path_options <- list(threads = 1L, optimization = "basic", arena = FALSE, memory_pattern = TRUE,
                          inter_op_threads = NA_integer_, execution_mode = "sequential",
                          dimensions = stats::setNames(numeric(), character()))

# The model of a session loaded from a file (by RSession$from_path(), or onnx_session() with
# keep_bytes = FALSE), as a session not loaded yet: the file is read once per call, here, and
# must still hold the model the session loaded. The first chunked call checks that the file is
# the one loaded (the size, times and inode taken at load) and records a hash of its
# content; later calls compare the content with that hash. Workers never read the file.
file_model <- function(session, signature, options) {
  file <- call_native(.Call(mivela_session_file, session))
  if (is.na(file) || !file.exists(file)) {
    mivela_stop(sprintf(paste("chunk_size sends the model to the workers as bytes read from the file the session loaded,",
                              "but %s is not there any more. Score without chunk_size, or load the model with",
                              "onnx_session(), whose sessions keep the model's bytes."),
                        quote_name(if (is.na(file)) signature$path else file)),
                "mivela_model_load_error")
  }
  bytes <- read_model_file(file, file)
  external <- external_files(bytes, file, dirname(file))
  # Taken after reading: a file replaced while it was read shows as changed.
  stamps <- call_native(.Call(mivela_session_file_stamp, session))
  # The model's bytes and those of its external data files: a change to any of them shows.
  key <- list(hash = call_native(.Call(mivela_sha256, bytes)),
              external = vapply(external, function(b) call_native(.Call(mivela_sha256, b)), "", USE.NAMES = TRUE))
  if (!length(external)) key$external <- stats::setNames(character(), character())
  hash <- paste(c(key$hash, names(external), key$external), collapse = "|")
  sent <- signature$sent
  if (is.null(sent$hash)) {
    if (is.na(stamps$loaded) || !identical(stamps$loaded, stamps$now)) model_changed_stop(file)
    sent$hash <- hash
  } else if (!identical(sent$hash, hash)) {
    model_changed_stop(file)
  }
  record <- list(model = bytes, file = file, hash = key$hash, size = length(bytes), options = options,
                 closed = FALSE, external = external)
  list(key = model_key(key, options), bytes = function() call_native(.Call(mivela_session_unloaded, record)))
}

model_changed_stop <- function(file) {
  mivela_stop(sprintf(paste("The model file %s has changed since this session loaded it. chunk_size sends workers the",
                            "model as bytes read from that file, so they would not score with the session's model.",
                            "Load the file again to score with the new model, or score without chunk_size."),
                      quote_name(file)),
              "mivela_model_changed_error")
}

# The function each chunk is scored with. Built here so that its environment, which travels to
# the workers with it, holds only these values and not newdata.
chunk_scorer <- function(model, whole, split, options, cache_size, progress) {
  force(model)
  force(whole)
  force(split)
  force(options)
  force(cache_size)
  force(progress)
  function(chunk) {
    session <- chunk_session(model, cache_size)
    if (is.null(session)) return(chunk_miss)
    scored <- score_chunk(session, whole, split, chunk, options)
    progress()
    scored
  }
}

# A chunk scored on its worker, with the inputs that go whole.
score_chunk <- function(session, whole, split, chunk, options) {
  started <- proc.time()[["elapsed"]]
  inputs <- whole
  inputs$values[split] <- chunk$values
  inputs$dims[split] <- chunk$dims
  # Each chunk has the whole time limit, from when its worker takes it up.
  options$run$deadline <- deadline_after(options$run$timeout)
  values <- score_rows(session, inputs, options)
  list(values = values, seconds = proc.time()[["elapsed"]] - started, rows = chunk_rows(chunk))
}

chunk_rows <- function(chunk) {
  dims <- chunk$dims[[1L]]
  if (length(dims)) dims[[1L]] else 0
}

# What a chunk is scored with where it arrives: the model its key names in this process's cache
# (NULL when the cache does not hold it), or the session sent, loaded here the first time
# through that cache, as the caller's process bounds it.
chunk_session <- function(model, cache_size) {
  if (!inherits(model, "mivela_model_key")) return(ready_session(model, cache_size))
  found <- call_native(.Call(mivela_session_cached, model$key, model$options, record_defaults(model$options)))
  option_warnings(found$warnings)
  found$session
}

# A worker's answer for a chunk whose model it does not hold.
chunk_miss <- structure(list(), class = "mivela_chunk_miss")
