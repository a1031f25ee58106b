#' Load an ONNX model with the options of your choice
#'
#' `onnx_session()` loads a model from its file or from its bytes (a raw vector) and returns a
#' session that works wherever a session from [`RSession$from_path()`][RSession] does:
#' [predict()][predict.RSession], `$run()`, [model_inputs()], [model_metadata()], printing.
#' Unlike `RSession$from_path()`, whose settings are fixed (one thread, basic graph
#' optimizations, no memory arena), it takes the runtime's options, with defaults chosen for
#' speed, and the session it returns is a value: it can be saved, copied and sent to other
#' processes (see the section on sessions that travel).
#'
#' @section Options:
#' Every option is checked before the model is read: a bad value is an error of class
#' `mivela_option_error` that names the option and the values it accepts. Only `dimensions`
#' is checked against the model once it is read: a name that is not one of the symbolic
#' dimensions of the model's inputs is an error of the same class that lists those.
#'
#' * `threads`: the threads that run one operator (the runtime's intra-op threads), at most 4 x
#'   the machine's cores (more only slows a run down, and beyond what the system gives a process
#'   the runtime would hang while it starts them). `"auto"` (the default; `NULL` is the same)
#'   chooses them for the machine and the model, in the process that builds the session (see
#'   the section on default threads and spinning).
#' * `optimization`: how far the runtime rewrites the graph before running it: `"all"` (the
#'   default; includes layout changes for the CPU), `"extended"`, `"basic"` or `"none"`.
#' * `arena`: whether the runtime keeps a memory arena for the tensors it makes while running,
#'   instead of asking the system for them on every run (`TRUE` by default).
#' * `memory_pattern`: whether the runtime plans a run's memory from the runs before it (`TRUE`
#'   by default; it helps when inputs keep their shape).
#' * `inter_op_threads`: threads that run independent operators side by side, with
#'   `execution_mode = "parallel"`; `NULL` leaves the runtime's default.
#' * `execution_mode`: `"sequential"` (default) or `"parallel"`.
#' * `dimensions`: fixed sizes for symbolic dimensions of the model's inputs, a named numeric
#'   vector such as `c(batch = 1)`: the runtime then plans for that size (the runtime's
#'   free-dimension overrides). Inputs must have those sizes.
#' * `providers`: execution providers to try before the CPU one, in order, by the short names
#'   of [onnx_providers()]: `providers = "XNNPACK"`, or with their options (name = value; numbers
#'   and `TRUE`/`FALSE` are written as text) `providers = list("WebGPU", CoreML = list(ModelFormat
#'   = "MLProgram"))`. The CPU provider is always there, last. A provider the runtime does not
#'   have is refused, naming those it has; one it has but cannot start (no device) is an error of
#'   class `mivela_execution_provider_error`. Options that name files or folders (a key with
#'   path, dir, folder, file, cache or location in it, or a value with a slash, a backslash, a
#'   drive or a leading `~`) are refused: a session travels with its options, and nothing that
#'   names a path may travel. Only the CPU provider is tested with this package.
#' * `log_level`: the severity from which the runtime logs for this session, one of
#'   `"verbose"`, `"info"`, `"warning"`, `"error"`, `"fatal"`; `NULL` keeps the process's default
#'   (the environment variable `ORT_LOG`, read when the runtime starts). `log_id`: the name the
#'   runtime gives the session in its log lines (`NULL`: the runtime's).
#' * `spinning`: whether the runtime's idle pool threads spin, waiting for work, rather than
#'   sleep (both the intra-op and the inter-op pool). Spinning saves a wake-up per operator on an
#'   idle machine and costs much more on a busy one, where it takes cores from other work.
#'   `"auto"` (the default; `NULL` is the same) chooses it with the threads; `TRUE` or `FALSE`
#'   decides.
#' * `config`: session configuration entries, a named vector such as
#'   `c(session.set_denormal_as_zero = "1")`, values `"0"` or `"1"`. Only the keys that name no
#'   path are taken: `session.intra_op.allow_spinning`, `session.inter_op.allow_spinning`,
#'   `session.set_denormal_as_zero` and `session.use_env_allocators`. A spinning key given here
#'   wins over `spinning` for its pool.
#' * `profile`: `TRUE` has the runtime profile every run, into a file in a new temporary folder;
#'   a text is the path prefix of the file instead (the runtime adds the date and `.json`).
#'   [model_profile()] ends the profiling and reads the file. A prefix where no file can be
#'   made (a folder this process may not write, a name too long) is refused when the session
#'   is made, with a `mivela_write_error`: a file of that name is made there and removed.
#' * `save_optimized`: the path of an `.onnx` file to which the runtime writes the model as it
#'   optimized it, when the session is made; the file loads like any model, for the same
#'   outputs, and loads faster with `optimization = "none"`. With `optimization = "all"` it may
#'   hold layouts for this machine's processor only. The session's own model file (links
#'   followed) is refused, and so is a path where a file or link exists unless `overwrite =
#'   TRUE` (a `mivela_option_error`). The runtime writes a new file in the same folder, which
#'   takes the path's name once the session is made (replacing a link there, not the file it
#'   points to); a write that fails (a full disk, a folder this process may not write) is a
#'   `mivela_write_error` naming the file, and leaves no file behind.
#' * `overwrite`: `TRUE` lets `save_optimized` replace an existing file (`FALSE` by default).
#'
#' Everything but `profile`, `save_optimized` and `overwrite` travels with the session (see
#' below); those name where this process writes, and a copy of the session rebuilt elsewhere neither
#' profiles nor writes a model.
#'
#' @section Default threads and spinning:
#' With `threads = "auto"` and `spinning = "auto"`, each process that makes the session, or
#' rebuilds a copy of it (see below), chooses them for its own machine from what it can read at
#' once, in well under a millisecond:
#'
#' * the cores this process may use: [parallelly::availableCores()] where parallelly is
#'   installed (it honours `mc.cores`, cgroups, job schedulers' allocations and
#'   `R_PARALLELLY_AVAILABLECORES_FALLBACK`), else the physical cores, and never more than the
#'   CPU affinity (`taskset`, cpusets; read each time, so a `taskset -p` of the running process
#'   counts) and a cgroup's CPU quota (containers; read once per process) allow. Inside a
#'   future worker that is one core, as the futureverse gives each worker, unless a nested plan
#'   gives the worker workers of its own (`plan(list(tweak(multisession, workers = 2),
#'   tweak(multisession, workers = 4)))`): then that many;
#' * how many of those cores other work keeps busy: the CPU times of those cores since the
#'   previous reading (this process's own time taken out), or, when there is no reading from
#'   the last minute at least 50 ms old, the load average; a reading by CPU times serves the
#'   choices of the next 50 ms too;
#' * the model's work per run: its weights' elements times its inputs' elements, when the
#'   inputs' sizes are all known before a run (declared, or fixed with `dimensions`).
#'
#' Pool threads spin only on cores that other work leaves idle, since a spinning thread holds its
#' core: on all the allowed cores when nothing else runs on them; on three quarters of the idle
#' ones when at least half of them (and three) are idle, so that the next burst of others' work
#' finds cores free; otherwise, or when how busy they are cannot be read, not at all. The session
#' gets as many threads as spin, or else threads that sleep when idle: one per idle core, but at
#' least half of the allowed cores (a session keeps its threads while the work of others comes
#' and goes, and the system shares busy cores between the threads that want them), and no more
#' than one per 2.5e10 of the model's work per run: a thread that sleeps costs a wake-up per
#' operator, so a small model runs on one thread.
#'
#' Printing the session, or its `summary()`, shows what was chosen and from
#' what: `threads 4 (chosen: 8 cores for this process, 1.9 of them busy, by CPU times)`,
#' `spinning on (chosen)`. A number of threads, or `TRUE`/`FALSE` for `spinning`, overrides the
#' choice; given threads still get spinning chosen for them. A process keeps the choice it made
#' for a model in its session cache: later copies of the session rebuilt there use it, rather
#' than loading the model again when the machine got busier. A function set as
#' `options(mivela.busy_probe = function(cores) ...)` replaces the reading of how busy the cores
#' are: given the allowed cores, it returns how many of them to count as busy (for tests, and to
#' see what the choice would be on another machine). `make bench-defaults` measures the
#' defaults against a grid of settings and against the Node binding of the runtime (see the
#' Performance article).
#'
#' @section Sessions that travel:
#' The session keeps the model's bytes (or, with `keep_bytes = FALSE`, only the absolute path
#' of its file) and its options beside the loaded model. Saved with [saveRDS()], serialized,
#' or sent to a worker of a future plan or a parallel cluster, it arrives empty, and is rebuilt
#' from what it kept the first time it is used there: by `predict()`, `$` methods,
#' [model_inputs()], [model_metadata()] or printing. Read in a process that has not loaded
#' mivela (a fresh worker), it loads mivela, so that `predict()` finds its method there without
#' `future.packages = "mivela"`. Each process keeps the models it rebuilt
#' in a small cache (the least recently used goes first, beyond
#' `getOption("mivela.session_cache_size", 4)` models), keyed by the model's bytes and the
#' options, so a worker that receives the same session with every piece of work loads the model
#' once. [onnx_session_cache()] lists and releases it.
#' So work split other than by `predict()`'s chunks sends the session and scores where the work
#' runs:
#'
#' ```
#' session <- mivela::onnx_session("model.onnx")
#' future.apply::future_lapply(files, function(file) predict(session, readRDS(file)))
#' ```
#'
#' Keeping the bytes costs one copy of the model (and of its external data files) in memory, an
#' R raw vector beside what the runtime holds, for as long as the session lives: the R object is
#' as large as the model file, and a saved session as large. Loading makes no other copy: the
#' file is read into that vector in parts on a few threads, the runtime reads the model from it,
#' and its SHA-256 is computed on a second thread while the runtime loads, so a model given by
#' its path loads about as fast as with [`RSession$from_path()`][RSession] (`make bench`
#' measures both on models of 10 and 200 MB), and as fast as with the runtime's Node binding
#' given the same options (`make bench-load`, on a model of 176 MB).
#' `keep_bytes = FALSE` keeps only the path, which every process that rebuilds the session must
#' then reach (the same file system).
#'
#' What a saved session says about itself is checked, not trusted: a process that rebuilds one
#' computes the SHA-256 of the bytes it got, keys its cache with it, and refuses a session whose
#' stated hash disagrees (a `mivela_record_error`); thread counts beyond this machine's limit are
#' brought down to it with a warning. A rebuilt session is named by its bytes (size and hash),
#' not by the file its record names, which this process has not read. A record without bytes
#' must name its file by an absolute path and state no hash, or it is refused (a
#' `mivela_record_error`): a relative path would name whatever the working directory holds, and
#' a hash only the file could bear out, which the runtime would open again after any check. A
#' copy of such a session comes from the cache only while the file has the size, modification
#' time, device, inode and change time it had when it was loaded (a copy that restores the first
#' two, as `cp -p` or `touch -r` do, does not restore the others).
#'
#' @section Classifiers:
#' A classifier as converters export it, whose class probabilities go through a `ZipMap` to a
#' sequence of maps that only an output of the model reads, is loaded without the `ZipMap`: the
#' runtime gets a copy of the model that gives the probability tensor in its place, and
#' `predict()` builds from it the matrix it gives for the maps (the same values, column names,
#' row names and attributes) at the speed of a model exported without the `ZipMap`, which
#' otherwise costs far more than the model itself. Everything else stays the model's own: the
#' session describes the model's outputs ([model_outputs()], `$get_output_info()`, printing),
#' and `$run()` refuses the maps as it does for a session of `RSession$from_path()`, which loads
#' the model as it is. The copy is made wherever the model is loaded (a saved session rebuilt
#' too) and freed once the runtime has loaded it; a model with external data loaded from its
#' file (`keep_bytes = FALSE`) keeps its `ZipMap`.
#'
#' @section External data:
#' Large models keep their weights in files beside the model file (ONNX external data). A model
#' given by its path finds them there, whatever the working directory; with `keep_bytes = TRUE`
#' the session keeps their bytes too, and hands them to the runtime from memory wherever it is
#' rebuilt (the data of constants inside `If`, `Loop` and `Scan` bodies, which the runtime reads
#' from disk itself, goes into a copy of the model's bytes made for the load). A model given as
#' bytes needs `external_data`, the folder its files are in; without it a model that names such
#' files is refused with a `mivela_external_data_error` naming them. Every file must be a
#' regular file inside the model's folder once links are followed: a model naming one elsewhere
#' (`../secret`, an absolute path, a link pointing out) is refused. Nothing is ever read from
#' the working directory.
#'
#' [close()][close.RSession] releases the model at once.
#'
#' @param model The path of an `.onnx` file, or a raw vector holding a model's bytes.
#' @param threads `"auto"` (or `NULL`) to choose them for the machine and the model (see the
#'   section on default threads and spinning), or a number of threads.
#' @param optimization `"all"`, `"extended"`, `"basic"` or `"none"`.
#' @param arena `TRUE` or `FALSE`: the runtime's CPU memory arena.
#' @param ... Not used: an option given here that is not one of the named ones is an error.
#' @param memory_pattern `TRUE` or `FALSE`.
#' @param inter_op_threads `NULL` or a number of threads.
#' @param execution_mode `"sequential"` or `"parallel"`.
#' @param dimensions `NULL`, or a named numeric vector of sizes for symbolic dimensions.
#' @param keep_bytes `TRUE` to keep the model's bytes (and those of its external data files)
#'   with the session, `FALSE` to keep only the absolute path of its file (only for a model given
#'   by its path).
#' @param external_data `NULL`, or for a model given as bytes the folder that holds its external
#'   data files (see the section on external data).
#' @param providers `NULL`, a character vector of provider names, or a list of names and named
#'   lists of provider options.
#' @param log_level `NULL` or one of `"verbose"`, `"info"`, `"warning"`, `"error"`, `"fatal"`.
#' @param log_id `NULL` or the session's name in the runtime's log.
#' @param spinning `"auto"` (or `NULL`) to choose it with the threads, or `TRUE` or `FALSE`:
#'   whether idle pool threads spin.
#' @param config `NULL` or a named vector of configuration entries.
#' @param profile `FALSE`, `TRUE` or a path prefix for the profile file.
#' @param save_optimized `NULL` or the path of an `.onnx` file to write the optimized model to.
#' @param overwrite `TRUE` or `FALSE`: whether `save_optimized` may replace an existing file.
#' @return A session: an object of class `c("onnx_session", "RSession")`, whose methods are
#'   called with `$` as those of [RSession] (`$` first rebuilds a session that arrived empty).
#' @seealso [RSession] for the methods; [predict.RSession] to score data; the vignette's section
#'   on speed for what to choose.
#' @aliases $.onnx_session [[.onnx_session
#' @examplesIf !is.na(onnx_runtime_path())
#' path <- system.file("extdata", "iris_logreg.onnx", package = "mivela")
#' session <- onnx_session(path)
#' session
#' predict(session, iris[1:3, 1:4])
#'
#' # One thread, as in a process that shares the machine with others; the default chooses.
#' onnx_session(path, threads = 1)
#' onnx_session(path, threads = "auto", spinning = "auto")
#'
#' # Providers, logging and configuration entries.
#' onnx_providers()
#' onnx_session(path, providers = "CPU", log_level = "error", log_id = "scoring",
#'              spinning = TRUE, config = c(session.set_denormal_as_zero = "1"))
#'
#' # The runtime's profile of three runs, and the model as the runtime optimized it.
#' profiled <- onnx_session(path, profile = TRUE)
#' for (i in 1:3) predict(profiled, iris[, 1:4])
#' if (requireNamespace("jsonlite", quietly = TRUE)) summary(model_profile(profiled))
#' optimized <- tempfile(fileext = ".onnx")
#' invisible(onnx_session(path, optimization = "basic", save_optimized = optimized))
#' predict(onnx_session(optimized), iris[1:3, 1:4])
#'
#' # From bytes, and back from a file.
#' bytes <- readBin(path, "raw", file.size(path))
#' file <- tempfile(fileext = ".rds")
#' saveRDS(onnx_session(bytes), file)
#' restored <- readRDS(file)
#' predict(restored, iris[1:3, 1:4])
#' close(restored)
#' @export
onnx_session <- function(model, threads = "auto", optimization = "all", arena = TRUE, ...,
                         memory_pattern = TRUE, inter_op_threads = NULL, execution_mode = "sequential",
                         dimensions = NULL, keep_bytes = TRUE, external_data = NULL, providers = NULL,
                         log_level = NULL, log_id = NULL, spinning = "auto", config = NULL, profile = FALSE,
                         save_optimized = NULL, overwrite = FALSE) {
  unknown_options(list(...))
  options <- list(
    threads = threads_option(threads),
    optimization = choice_option(optimization, "optimization", c("all", "extended", "basic", "none")),
    arena = flag_option(arena, "arena"),
    memory_pattern = flag_option(memory_pattern, "memory_pattern"),
    inter_op_threads = count_option(inter_op_threads, "inter_op_threads"),
    execution_mode = choice_option(execution_mode, "execution_mode", c("sequential", "parallel")),
    dimensions = dimensions_option(dimensions),
    providers = providers_option(providers),
    log_level = log_level_option(log_level),
    log_id = log_id_option(log_id),
    spinning = spinning_option(spinning),
    config = config_option(config)
  )
  # Where this process writes: given to the runtime here, never kept in the record.
  save_optimized <- save_optimized_option(save_optimized)
  overwrite <- flag_option(overwrite, "overwrite")
  profile <- profile_option(profile)
  keep_bytes <- flag_option(keep_bytes, "keep_bytes")
  external_data <- folder_option(external_data, "external_data")
  record <- model_record(model, keep_bytes, external_data)
  if (length(options$dimensions)) require_model_dimensions(names(options$dimensions), record)
  record$options <- options
  record$closed <- FALSE
  # Where the external data files were read from; it does not travel with the session.
  folder <- if (length(record$external)) { if (is.raw(model)) external_data else dirname(record$file) }
  defaults <- session_defaults(options$threads, options$spinning)
  with_optimized_file(save_optimized, overwrite, record$file, function(optimized) {
    with_namespace(call_native(.Call(mivela_session_create, record, defaults, folder, profile, optimized)))
  })
}

# A session read in a process that has not loaded mivela (a fresh worker of a future plan, given
# the session as a global) needs mivela's methods, predict()'s among them. A namespace travels as
# its name and is loaded where it is read, so the session carries this one along. (Setting an
# attribute changes the handle itself: external pointers are never copied.)
with_namespace <- function(session) {
  attr(session, "namespace") <- topenv()
  session
}

option_names <- c("threads", "optimization", "arena", "memory_pattern", "inter_op_threads", "execution_mode",
                  "dimensions", "keep_bytes", "external_data", "providers", "log_level", "log_id", "spinning",
                  "config", "profile", "save_optimized", "overwrite")

unknown_options <- function(dots) {
  if (!length(dots)) return(invisible())
  given <- names(dots)
  if (is.null(given)) given <- rep("", length(dots))
  given[!nzchar(given)] <- "(unnamed)"
  mivela_stop(sprintf("onnx_session() has no option %s; its options are %s.", name_list(given), name_list(option_names)),
              "mivela_option_error")
}

# NULL (the default) or a whole number of threads from 1 to 4 x the machine's cores (more only
# slows a run, and beyond what the system gives a process the runtime hangs while it starts
# them); kept as an integer, NA for the default.
count_option <- function(value, name) {
  if (is.null(value)) return(NA_integer_)
  limit <- call_native(.Call(mivela_thread_limit))
  if (!is_whole_number(value, 1) || value > limit) {
    option_stop(name, sprintf("NULL or a whole number from 1 to %d (4 x this machine's %d cores)", limit, limit %/% 4L),
                value)
  }
  as.integer(value)
}

choice_option <- function(value, name, choices) {
  if (!is.character(value) || length(value) != 1L || is.na(value) || !value %in% choices) {
    option_stop(name, paste("one of", paste(encodeString(choices, quote = '"'), collapse = ", ")), value)
  }
  value
}

flag_option <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) option_stop(name, "TRUE or FALSE", value)
  value
}

dimensions_option <- function(value) {
  accepted <- "NULL or a named numeric vector of whole sizes of at least 1, such as c(batch = 1)"
  if (is.null(value) || (is.numeric(value) && length(value) == 0L && is.null(dim(value)))) {
    return(stats::setNames(numeric(), character()))
  }
  dims <- names(value)
  if (is.list(value) || !is.numeric(value) || is.null(dims) || anyNA(dims) || !all(nzchar(dims)) ||
      anyDuplicated(dims) || !all(vapply(value, is_whole_number, NA, lowest = 1))) {
    option_stop("dimensions", accepted, value)
  }
  stats::setNames(as.numeric(value), enc2utf8(dims))
}

# The model's bytes with those of its external data files, or only its file; what the session
# keeps to be rebuilt. The native library adds the bytes' hash, which every process that rebuilds
# the session checks against the bytes.
model_record <- function(model, keep_bytes, external_data) {
  if (is.raw(model)) {
    if (!keep_bytes) option_stop("keep_bytes", "TRUE for a model given as bytes", keep_bytes)
    return(list(model = model, file = NA_character_, hash = NA_character_, size = length(model),
                external = external_files(model, NULL, external_data)))
  }
  if (!is.character(model) || length(model) != 1L || is.na(model) || !nzchar(model)) {
    mivela_stop("model must be the path of an ONNX file or a raw vector of a model's bytes.",
                "mivela_input_validation_error")
  }
  if (!is.null(external_data)) {
    option_stop("external_data", "NULL for a model given by its path, whose external data files are beside it",
                external_data)
  }
  file <- enc2utf8(normalizePath(model, mustWork = FALSE))
  # A session of the file alone has its external data checked where it is loaded.
  if (!keep_bytes) return(list(model = NULL, file = file, hash = NA_character_, size = NA_real_))
  bytes <- read_model_file(model, file)
  list(model = bytes, file = file, hash = NA_character_, size = length(bytes),
       external = external_files(bytes, file, dirname(file)))
}

# The model's external data files (weights kept beside the model file), read from `folder`: a
# list of raw vectors named as the model names them. Each must be a regular file inside the folder,
# links followed.
external_files <- function(bytes, file, folder) {
  locations <- call_native(.Call(mivela_external_locations, bytes, file))
  if (!length(locations)) return(list())
  if (is.null(folder)) {
    mivela_stop(sprintf(paste("The model keeps weights in external data file(s) %s, which its bytes do not hold:",
                              "give the folder they are in, onnx_session(bytes, external_data = folder), or load",
                              "the model from its file."), name_list(locations)),
                c("mivela_external_data_error", "mivela_model_load_error"))
  }
  call_native(.Call(mivela_read_external_files, folder, locations, TRUE))
}

# Only the model knows its symbolic dimensions; an override of one it does not have would be
# dropped without a word.
require_model_dimensions <- function(named, record) {
  bytes <- if (is.raw(record$model)) record$model else read_model_file(record$file, record$file)
  symbols <- call_native(.Call(mivela_dimension_symbols, bytes))
  unknown <- setdiff(named, symbols)
  if (!length(unknown)) return(invisible())
  mivela_stop(sprintf("Option dimensions names %s, which the model's inputs do not have; %s.", name_list(unknown),
                      if (length(symbols)) paste("its symbolic dimensions are", name_list(symbols)) else
                        "they have no symbolic dimensions"),
              "mivela_option_error")
}

# NULL, or the path of an existing folder.
folder_option <- function(value, name) {
  if (is.null(value)) return(NULL)
  if (!is.character(value) || length(value) != 1L || is.na(value) || !dir.exists(value)) {
    option_stop(name, "NULL or the path of a folder", value)
  }
  enc2utf8(normalizePath(value))
}

# Only a regular file with something in it is read: a FIFO or a device (size 0) could block.
read_model_file <- function(path, file) {
  info <- file.info(file, extra_cols = FALSE)
  problem <- if (is.na(info$isdir)) "does not exist" else if (info$isdir) "is a folder" else
    if (info$size == 0) "is empty or not a regular file"
  if (!is.null(problem)) {
    mivela_stop(sprintf("Model load failed: Failed to load model from %s: File at `%s` %s", path, path, problem),
                "mivela_model_load_error")
  }
  call_native(.Call(mivela_read_file, enc2utf8(file)))
}
