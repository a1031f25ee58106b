# Scoring newdata in row chunks on the current future plan. Every chunk of a call is scored by
# the model the session holds: workers get the model's bytes with the chunks, never its path,
# as a session that is not loaded yet and that each worker loads once, through its cache of
# sessions that travel (onnx_session_cache(), bounded). Only the inputs whose first dimension is
# the batch are split, and only outputs whose first dimension is the batch are joined: chunks
# assume that rows are scored independently.

score_in_chunks <- function(session, inputs, signature, options, chunk_size) {
  require_chunk_packages()
  size <- chunk_size_arg(chunk_size)
  split <- batch_inputs(inputs, signature)
  rows <- batch_rows(inputs$dims[split])
  ranges <- row_ranges(rows, size)
  # With a fixed batch, each chunk is filled up to whole batches on its worker.
  if (!is.null(inputs$batch)) for (count in unique(ranges$counts)) check_batch_fill(inputs, count, inputs$batch)
  check_row_outputs(session, inputs, signature, options, split, chunk_parts)
  model <- model_for_workers(session, signature)
  batch_part <- list(values = inputs$values[split], dims = inputs$dims[split])
  chunks <- lapply(seq_along(ranges$firsts), function(k) {
    rows_of(batch_part, seq(ranges$firsts[[k]], length.out = ranges$counts[[k]]), options$layout)
  })
  # The inputs sent whole go once with the scoring function, not with every chunk.
  whole <- inputs
  whole$values[split] <- list(NULL)
  whole$dims[split] <- list(NULL)
  whole$row_names <- NULL
  progress <- progressr::progressor(steps = length(chunks))
  scorer <- chunk_scorer(model, whole, split, options, session_cache_size(), progress)
  parts <- future.apply::future_lapply(chunks, scorer, future.packages = "mivela")
  join_rows(parts, ranges$counts, ranges$counts, options$layout, "chunks of it cannot be joined; score without chunk_size")
}

# What the refusals of outputs that cannot be joined say for chunks.
chunk_parts <- list(what = "chunks of it cannot be joined: chunk_size assumes that rows are scored independently",
                    fix = "Score without chunk_size, or leave the output out with `outputs`.")

# Chunked scoring is optional, and so are the packages it runs on.
require_chunk_packages <- function() {
  needed <- c("future.apply", "progressr")
  missing <- needed[!vapply(needed, requireNamespace, NA, quietly = TRUE)]
  if (length(missing)) {
    mivela_stop(sprintf("chunk_size scores chunks on a future plan, which needs the package(s) %s: install.packages(%s).",
                        name_list(missing), deparse(missing)), "mivela_missing_package_error")
  }
}

chunk_size_arg <- function(chunk_size) {
  if (!is.numeric(chunk_size) || length(chunk_size) != 1L || !is.finite(chunk_size) || chunk_size < 1 ||
      chunk_size != round(chunk_size)) {
    shown <- if (is.numeric(chunk_size) && length(chunk_size) == 1L) format(chunk_size) else describe_value(chunk_size)
    input_stop(sprintf("chunk_size must be NULL or a whole number of rows, at least 1 (and finite); it is %s.", shown))
  }
  chunk_size
}

# The inputs that chunks split along their first dimension, the batch: with a fixed batch all of
# them (every input has it, see fixed_batch()); otherwise those whose first dimension the model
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

# The number of rows of the split inputs, which they must share (each has a first dimension: see
# batch_inputs()).
batch_rows <- function(dims) {
  rows <- vapply(dims, function(d) as.numeric(d[[1L]]), 0)
  if (length(unique(rows)) != 1L) {
    input_stop(sprintf("chunk_size splits the inputs whose first dimension is the batch, but they have different numbers of rows: %s.",
                       paste0(quote_name(names(dims)), " ", rows, collapse = ", ")))
  }
  rows[[1L]]
}

# What the workers score with. In this process (a sequential plan), the session itself. Elsewhere
# a session not loaded yet, made from the model's bytes: those the session keeps, or those of
# the file it loaded, read now (file_model()).
model_for_workers <- function(session, signature) {
  if (inherits(future::plan("next"), "uniprocess")) return(session)
  record <- .Call(mivela_session_record, session)
  if (is.raw(record$model)) return(call_native(.Call(mivela_session_unloaded, record)))
  file_model(session, signature, if (is.null(record)) from_path_options else record$options)
}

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
# the one loaded (the size and modification time taken at load) and records a hash of its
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
  hash <- paste(c(.Call(mivela_sha256, bytes), names(external), vapply(external, function(b) .Call(mivela_sha256, b), "")),
                collapse = "|")
  sent <- signature$sent
  if (is.null(sent$hash)) {
    if (is.na(stamps$loaded) || !identical(stamps$loaded, stamps$now)) model_changed_stop(file)
    sent$hash <- hash
  } else if (!identical(sent$hash, hash)) {
    model_changed_stop(file)
  }
  record <- list(model = bytes, file = file, hash = NA_character_, size = length(bytes), options = options,
                 closed = FALSE, external = external)
  call_native(.Call(mivela_session_unloaded, record))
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
    # Loaded here the first time, through this process's cache, as the caller's process bounds it.
    ready_session(model, cache_size)
    inputs <- whole
    inputs$values[split] <- chunk$values
    inputs$dims[split] <- chunk$dims
    # Each chunk has the whole time limit, from when its worker takes it up.
    options$run$deadline <- deadline_after(options$run$timeout)
    values <- score_rows(model, inputs, options)
    progress()
    values
  }
}
