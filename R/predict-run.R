# One run of the model through the native library, which converts the inputs and the outputs.
# R stores arrays with the first index varying fastest and the runtime with the last, so keeping
# R's indexing (tensor element [i, j, ...] is X[i, j, ...]) means reversing the axes on the way
# in and on the way out, which the library does while it converts; layout "storage" skips both
# and gives run()'s own reading. Both of predict()'s paths hand a run's result and failure here.

# The outputs of the model for the inputs (named, in model order, with the dims of their
# tensors), converted natively as `options` says (see scoring_options()).
native_predict <- function(session, values, dims, options) {
  if (!is.null(options$tensors)) return(native_predict_tensors(session, values, dims, options))
  outputs <- call_native(.Call(mivela_predict, session, values, dims, options$outputs, options$reverse_axes,
                         options$na_string, options$integer64, native_run_settings(options$run)),
                         on_failure = function(failure) run_failed(failure, options$run$timeout))
  run_result(outputs)
}

# The native library notes what it had to warn about (a number beyond a float type's range) on
# its result; the warnings are raised here, as R's own conversions raise theirs.
run_result <- function(values) {
  texts <- attr(values, "mivela_warnings")
  if (is.null(texts)) return(values)
  attr(values, "mivela_warnings") <- NULL
  for (text in texts) {
    warning(warningCondition(text, class = c("mivela_conversion_warning", "mivela_warning"), call = NULL))
  }
  values
}

# A run the native library refused or stopped; one stopped at its time limit says which limit
# it was.
run_failed <- function(failure, timeout = NULL) {
  if (failure$class == "mivela_timeout_error") timeout_stop(timeout)
  raise_failure(failure)
}

# A moment on the elapsed-time clock, or NULL for no limit.
deadline_after <- function(timeout) if (is.null(timeout)) NULL else proc.time()[["elapsed"]] + timeout

# As the native routine takes them: list(seconds left, tag, initializers), or NULL for none.
native_run_settings <- function(run) {
  if (is.null(run) || (is.null(run$deadline) && is.null(run$tag) && is.null(run$initializers))) return(NULL)
  left <- NULL
  if (!is.null(run$deadline)) {
    left <- run$deadline - proc.time()[["elapsed"]]
    if (left <= 0) timeout_stop(run$timeout)
  }
  list(left, run$tag, run$initializers)
}

timeout_stop <- function(timeout) {
  mivela_stop(sprintf(paste("predict() stopped at its time limit of %s s (timeout): the model's run was cut short.",
                            "The session stays usable; give more time, or fewer rows per call."), format(timeout)),
              "mivela_timeout_error")
}
