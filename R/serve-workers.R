# Scoring off the thread that answers HTTP. httpuv answers every request from R's one thread:
# a request that scores there holds /health and every other client until it ends. With workers,
# the body goes to a mirai daemon that holds the API's scorer (its session travels there and is
# rebuilt on first use, see travel.R), and the handler answers with a promise that plumber
# resolves when the daemon is done. Each worker scores one request at a time; the requests that
# find none free wait for one, their time limit counted from when they came.

# The daemons of one API, started when the router is built, under a compute profile of their
# own so that they neither take nor stop daemons the user runs. `$stop()` ends them.
api_workers <- function(scorer, workers) {
  need_package("mirai", "Scoring off the HTTP thread (workers >= 1)")
  need_package("promises", "Scoring off the HTTP thread (workers >= 1)")
  profile <- basename(tempfile("mivela-api-"))  # a name of its own, without drawing on R's random numbers
  # mirai's dispatcher gives each request to a worker that is free, which only several need; it
  # costs a request a hop more (some 0.3 ms).
  mirai::daemons(workers, dispatcher = workers > 1L, .compute = profile)
  stop_workers <- function() invisible(mirai::daemons(0, .compute = profile))
  # Each loads the session now, so that the first request does not wait for it; the error of
  # one that cannot is raised here, as it came.
  ready <- mirai::everywhere(worker_start, libraries = .libPaths(), scorer = scorer, .compute = profile)
  for (result in mirai::collect_mirai(ready)) {
    if (inherits(result, "condition") || mirai::is_error_value(result)) {
      stop_workers()
      stop(result)
    }
  }
  # A worker stops its run at the time limit; one that has not answered some time after it
  # (it died, or hangs outside the run) fails the request rather than holding it for ever.
  wait_ms <- if (is.null(scorer$timeout)) NULL else 1000 * (scorer$timeout + 10)
  list(
    # A promise of what `respond` gives for the answer, as api_reply() gives it. One promise:
    # each one more costs a request a turn of later's loop.
    answer = function(request, respond) {
      task <- mirai::mirai(worker_reply, request = request, .timeout = wait_ms, .compute = profile)
      promises::then(task, respond, function(e) respond(worker_failure(e)))
    },
    stop = stop_workers
  )
}

# What the daemons evaluate, as calls: the package's functions are looked up in its namespace
# once the daemon has loaded it from the API's libraries. The scorer each holds is assigned to
# its global environment by everywhere().
worker_start <- quote({
  .libPaths(libraries)
  tryCatch({
    get("ready_session", envir = loadNamespace("mivela"))(scorer$session)
    # A daemon's output goes to the null device already (mirai's daemons() without `output`);
    # held there, yyjsonr's report of a body it cannot parse goes with it, without a sink per
    # parse.
    get("hold_output_quiet", envir = asNamespace("mivela"))()
    NULL
  }, error = identity)
})
worker_reply <- quote(get("api_reply", envir = asNamespace("mivela"))(scorer, request, checked = TRUE))

# A worker that failed outside the package's own errors (it crashed or was stopped) is a fault
# of the server.
worker_failure <- function(e) {
  api_failure(simpleError(paste("the worker scoring it failed:", conditionMessage(e))))
}

# The time left of a request's `timeout` seconds, counted from `arrived` (the request's
# Sys.time() as a number, which the workers' clock shares), or NULL for none. A request that
# waited its whole limit for a worker is refused as one that ran out of time.
time_left <- function(timeout, arrived) {
  if (is.null(timeout)) return(NULL)
  left <- timeout - (as.double(Sys.time()) - arrived)
  if (left <= 0) api_timeout_stop(timeout, "it waited that long for a worker and was not scored")
  left
}

api_timeout_stop <- function(timeout, what) {
  mivela_stop(sprintf("The request reached this API's time limit of %s s (timeout): %s. The API serves on; send fewer rows.",
                      format(timeout), what), "mivela_timeout_error")
}

# The workers of an API, or NULL to score on the thread that answers HTTP (workers = 0).
scoring_workers <- function(scorer, workers) {
  if (!is_whole_number(workers, 0)) option_stop("workers", "a whole number, 0 or more", workers)
  if (workers == 0) NULL else api_workers(scorer, as.integer(workers))
}
