# Sessions that travel: a session made by onnx_session() that arrives empty in a process (read
# from a file, sent to a worker) is rebuilt in place from the record its handle keeps, the first
# time it is used. Every R function of the package that takes a session calls ready_session()
# first, and `$` does for the methods.

# Makes `session` usable if it can be: a live handle is left alone, a travelling copy is
# rebuilt, a closed session is an error. Anything else is left for the caller's own checks.
# `capacity`: the most models the process's cache keeps (chunked scoring passes the caller's).
ready_session <- function(session, capacity = session_cache_size()) {
  if (typeof(session) != "externalptr") return(invisible(session))
  switch(call_native(.Call(mivela_session_state, session)),
    restorable = restore_session(session, capacity),
    closed = closed_stop(session)
  )
  invisible(session)
}

restore_session <- function(session, capacity = session_cache_size()) {
  # Evaluated first: an error of its own must not pass through the native error handler.
  force(capacity)
  # Threads and spinning left to the process are chosen again for this machine. Thread counts
  # that a larger machine allowed are brought down to this one's limit, with a warning, so that
  # a saved session still loads here.
  defaults <- record_defaults(call_native(.Call(mivela_session_record, session))$options)
  option_warnings(call_native(.Call(mivela_session_restore, session, defaults, capacity)))
  invisible(session)
}

option_warnings <- function(texts) {
  for (text in texts) {
    warning(warningCondition(paste0(text, "."), class = c("mivela_option_warning", "mivela_warning"), call = NULL))
  }
}

session_cache_size <- function() {
  size <- getOption("mivela.session_cache_size", 4L)
  if (!is_whole_number(size, 0)) {
    mivela_stop("The option mivela.session_cache_size must be a whole number of models, 0 or more.",
                "mivela_option_error")
  }
  as.integer(size)
}

closed_stop <- function(session) {
  mivela_stop(sprintf("This session was closed with close(), which released its model%s; make a new one.",
                      session_origin(session, " (%s)")),
              c("mivela_closed_session_error", "mivela_invalid_handle_error"))
}

# Where the model of a session came from, formatted into `template`; "" when nothing says. A
# loaded session says what it was loaded from. A record not loaded here names its file only when
# that is all it holds: the file named beside a model's bytes was not read here, and its bytes are
# named by their size until they are loaded (and their hash checked).
session_origin <- function(session, template = "%s") {
  state <- call_native(.Call(mivela_session_state, session))
  if (state == "live") {
    origin <- call_native(.Call(mivela_session_file, session))
    if (is.na(origin)) origin <- call_module(.Call(wrap__RSession__get_model_path, session))
    return(if (nzchar(origin)) sprintf(template, origin) else "")
  }
  record <- call_native(.Call(mivela_session_record, session))
  if (is.null(record)) return("")
  if (is.raw(record$model)) return(sprintf(template, sprintf("%s bytes of model", format(length(record$model), big.mark = ","))))
  # A record without bytes: a session of a file, or a closed one (which names what it loaded).
  text_field <- function(value) is.character(value) && length(value) == 1L && !is.na(value)
  if (text_field(record$file)) return(sprintf(template, record$file))
  if (text_field(record$hash)) return(sprintf(template, sprintf("a model kept as bytes, SHA-256 %s", substr(record$hash, 1, 12))))
  ""
}

# What `$.RSession` does, after ready_session(), without the cost of NextMethod() on every call
# of a small model's run(); run() sees to a copy to rebuild itself, when its routine finds one.
#' @export
`$.onnx_session` <- function(self, name) {
  if (!(is.character(name) && length(name) == 1L && !is.na(name) && name == "run")) ready_session(self)
  func <- RSession[[name]]
  environment(func) <- environment()
  func
}

#' @export
`[[.onnx_session` <- `$.onnx_session`

#' The models this process rebuilt for sessions that travel
#'
#' A session made by [onnx_session()] that arrives in a process empty (read with [readRDS()],
#' sent to a worker) is rebuilt there from the bytes or the file it kept, and the process keeps
#' the loaded model in a cache, so that the next copy of the same session (the one that comes
#' with the next piece of work) needs no new load. The cache holds at most
#' `getOption("mivela.session_cache_size", 4)` models, and drops the least recently used first;
#' sessions in use keep their model whatever the cache does. The workers of chunked scoring
#' ([predict()][predict.RSession] with `chunk_size`) keep the models they are sent there too, as
#' many as the calling process's option allows; run `onnx_session_cache(release = TRUE)` on them
#' to release those.
#'
#' Ending the plan (`plan(sequential)`) ends multisession workers and their models; to release
#' the models of running workers, run `onnx_session_cache(release = TRUE)` on each of them: with
#' a `parallel` cluster, `parallel::clusterCall(cl, mivela::onnx_session_cache, release = TRUE)`;
#' on a future plan, one future per worker (a future is placed on a free worker, so each of
#' these gets one):
#'
#' ```
#' future.apply::future_lapply(seq_len(future::nbrOfWorkers()),
#'                             function(i) mivela::onnx_session_cache(release = TRUE),
#'                             future.scheduling = Inf)
#' ```
#'
#' @param release `TRUE` to empty the cache. Models that no session uses any more are then
#'   released (those still in use are released with their last session).
#' @return A data frame with one row per model in the cache before the call, most recently used
#'   first: `model` (its file, or its size and hash for a model kept as bytes), `sessions` (the
#'   sessions of this process that use it now) and `uses` (the sessions rebuilt with it since it
#'   was loaded). Invisible when `release` is `TRUE`.
#' @examplesIf !is.na(onnx_runtime_path())
#' session <- onnx_session(system.file("extdata", "linear.onnx", package = "mivela"))
#' copy <- unserialize(serialize(session, NULL))
#' model_inputs(copy)   # rebuilt on first use
#' onnx_session_cache()
#' onnx_session_cache(release = TRUE)
#' @export
onnx_session_cache <- function(release = FALSE) {
  if (!isTRUE(release) && !isFALSE(release)) mivela_stop("release must be TRUE or FALSE.", "mivela_option_error")
  models <- as.data.frame(call_native(.Call(mivela_session_cache, release)), stringsAsFactors = FALSE)
  if (release) invisible(models) else models
}
