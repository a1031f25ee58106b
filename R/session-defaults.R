# The defaults of onnx_session() that fit the machine: threads and spinning chosen, in each
# process that makes or rebuilds a session, from the cores the process may use and how many of
# them other work keeps busy. Both are read cheaply (a few small files, no waiting), so the
# choice costs a small fraction of a first run.

# "auto" (the default) or NULL, or a number of threads: NA for the default.
threads_option <- function(value) {
  if (is.null(value) || identical(value, "auto")) return(NA_integer_)
  limit <- call_native(.Call(mivela_thread_limit))
  if (!is_whole_number(value, 1) || value > limit) {
    option_stop("threads", sprintf("\"auto\", NULL or a whole number from 1 to %d (4 x this machine's %d cores)", limit,
                                   limit %/% 4L), value)
  }
  as.integer(value)
}

# "auto" (the default) or NULL, TRUE or FALSE: NA for the default.
spinning_option <- function(value) {
  if (is.null(value) || identical(value, "auto")) return(NA)
  if (!is.logical(value) || length(value) != 1L || is.na(value)) option_stop("spinning", "\"auto\", NULL, TRUE or FALSE", value)
  value
}

# What the native library chooses with for the options a session leaves to the process:
# list(threads, spinning, from). `threads`: the count the session was given, NA when it is left
# to the process.
#
# Threads: the cores this process may use that other work leaves idle, but at least two thirds
# of them, since a session keeps its threads while the work of others comes and goes, and the
# system shares busy cores between the threads that want them (the native
# library then brings them down to what the model's work per run can use). Spinning (idle pool
# threads waiting for work rather than sleeping, which saves a wake-up per operator but holds a
# core): only when no other work runs on those cores, since a spinning thread takes a core from
# it; never when how busy they are cannot be read.
session_defaults <- function(threads = NA_integer_) {
  load <- call_native(.Call(mivela_machine_load))
  allowed <- max(1L, min(default_threads(), load$allowed))
  probe <- getOption("mivela.busy_probe")
  busy <- if (is.function(probe)) probe(allowed) else load$busy
  basis <- if (is.function(probe)) "the busy probe" else load$basis
  busy <- if (is.numeric(busy) && length(busy) == 1L && !is.na(busy)) min(max(busy, 0), allowed) else NA_real_
  idle <- if (is.na(busy)) allowed else allowed - busy
  if (is.na(threads)) threads <- max(allowed - allowed %/% 3L, min(allowed, as.integer(floor(idle + 0.5))))
  quiet <- !is.na(busy) && busy < 0.5 && threads <= allowed
  from <- if (is.na(busy)) sprintf("%d cores for this process, how many of them busy unknown", allowed) else
    sprintf("%d cores for this process, %s of them busy, by %s", allowed, format(round(busy, 1), nsmall = 1), basis)
  list(threads = as.integer(threads), spinning = threads > 1L && quiet, from = from)
}

# The threads a record's options were given; NA when they are left to the process (or when the
# record cannot say: the native library refuses such a record itself).
given_threads <- function(options) {
  threads <- if (is.list(options)) options[["threads"]]
  if (is_whole_number(threads, 1)) as.integer(threads) else NA_integer_
}

record_threads <- function(session) given_threads(call_native(.Call(mivela_session_record, session))$options)

# The cores this process may use (see the section on options of ?onnx_session): the count of
# parallelly, which reads more than affinity and quotas (mc.cores, schedulers' allocations) but
# takes milliseconds, is kept for as long as mc.cores stays as it was.
default_threads <- function() {
  mc_cores <- getOption("mc.cores")
  if (is.null(defaults_state$cores) || !identical(defaults_state$mc_cores, mc_cores)) {
    cores <- if (requireNamespace("parallelly", quietly = TRUE)) parallelly::availableCores() else physical_cores()
    defaults_state$cores <- as.integer(cores[[1L]])
    defaults_state$mc_cores <- mc_cores
  }
  cores <- defaults_state$cores
  # The futureverse gives a worker one core; a nested plan it was given says how many it has.
  if (identical(cores, 1L) && isNamespaceLoaded("future")) {
    nested <- future::nbrOfWorkers()
    if (is.finite(nested) && nested > 1) cores <- as.integer(nested)
  }
  if (is.na(cores) || cores < 1L) 1L else cores
}

defaults_state <- new.env(parent = emptyenv())

physical_cores <- function() {
  cores <- parallel::detectCores(logical = FALSE)
  if (is.na(cores)) 1L else cores
}

# How print() names the choice: "threads 6 (chosen: ...)" and "spinning off (chosen)".
chosen_text <- function(settings, option) {
  by_default <- if (option == "threads") settings$threads_by_default else isTRUE(settings$spinning_by_default)
  if (!by_default) return("")
  # What the choice was made from is told once, with the first option chosen.
  told <- option == "spinning" && settings$threads_by_default
  if (told || is.na(settings$chosen_from)) " (chosen)" else paste0(" (chosen: ", settings$chosen_from, ")")
}
