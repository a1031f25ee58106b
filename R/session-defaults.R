# The defaults of onnx_session() that fit the machine: threads and spinning chosen, in each
# process that makes or rebuilds a session, from the cores the process may use and how many of
# them other work keeps busy. Both are read cheaply (one small file and a system call, no
# waiting; a cgroup's quota once per process, and a reading of the last 50 ms given again), so
# the choice costs a small fraction of a first run.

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
# list(threads, spinning, from). `threads` and `spinning`: what the session was given, NA for
# what it leaves to the process.
#
# Spinning (idle pool threads waiting for work rather than sleeping, which saves a wake-up per
# operator but holds a core) goes only to cores that other work leaves idle: all the allowed
# ones when no other work runs on them; three quarters of the idle ones when at least half of
# them (and three) are idle, so that the others' next burst finds cores free; none when fewer
# are idle or how busy they are cannot be read. Threads: as many as spin; else, sleeping when
# idle, the idle cores but at least half of the allowed ones, since a session keeps its threads
# while the work of others comes and goes, and the system shares busy cores between the threads
# that want them (the native library then brings still threads down to what the model's work
# per run can use: each costs a wake-up per operator).
session_defaults <- function(threads = NA_integer_, spinning = NA) {
  load <- call_native(.Call(mivela_machine_load))
  allowed <- max(1L, min(default_threads(), load$allowed))
  probe <- getOption("mivela.busy_probe")
  # The same reading (the native library gives one again within 50 ms) and the same request as
  # the last choice's give its answer: made again, it would cost more than the reading.
  key <- if (!is.function(probe)) list(allowed, load$busy, load$basis, threads, spinning)
  if (!is.null(key) && identical(key, defaults_state$choice_key)) return(defaults_state$choice)
  choice <- choose_defaults(threads, spinning, allowed, load, probe)
  defaults_state$choice_key <- key
  defaults_state$choice <- choice
  choice
}

choose_defaults <- function(threads, spinning, allowed, load, probe) {
  busy <- if (is.function(probe)) probe(allowed) else load$busy
  basis <- if (is.function(probe)) "the busy probe" else load$basis
  busy <- if (is.numeric(busy) && length(busy) == 1L && !is.na(busy)) min(max(busy, 0), allowed) else NA_real_
  idle <- if (is.na(busy)) 0 else allowed - busy
  spinning_cores <- if (is.na(busy)) 0L else if (busy < 0.5) allowed else
    if (idle >= max(3, allowed / 2)) as.integer(floor(idle * 3 / 4)) else 0L
  still <- max((allowed + 1L) %/% 2L, min(allowed, as.integer(floor(if (is.na(busy)) allowed else idle + 0.5))))
  if (is.na(threads)) threads <- if (!isFALSE(spinning) && spinning_cores >= 2L) spinning_cores else still
  from <- if (is.na(busy)) sprintf("%d cores for this process, how many of them busy unknown", allowed) else
    sprintf("%d cores for this process, %s of them busy, by %s", allowed, sprintf("%.1f", round(busy, 1)), basis)
  list(threads = as.integer(threads), spinning = threads > 1L && threads <= spinning_cores, from = from)
}

# The choice for a record's options: what they leave to the process is chosen here (a record
# that says nothing readable leaves it; the native library refuses such a record itself).
record_defaults <- function(options) {
  threads <- if (is.list(options)) options[["threads"]]
  spinning <- if (is.list(options)) options[["spinning"]]
  session_defaults(if (is_whole_number(threads, 1)) as.integer(threads) else NA_integer_,
                   if (isTRUE(spinning) || isFALSE(spinning)) spinning else NA)
}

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
