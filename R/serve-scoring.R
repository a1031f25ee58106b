# The run of a request's rows. The usual body, one numeric matrix for a model of one input, goes
# to the native routine straight away with the time left of the request, as predict()'s own
# fast path does for a call without a time limit: predict()'s full path costs a single-row
# request more than the model's run. Anything else, and a run the routine refuses, goes
# through predict() itself, whose errors say what does not fit.
api_predict <- function(scorer, newdata, timeout) {
  if (length(scorer$names) == 1L && is.matrix(newdata) && (is.double(newdata) || is.integer(newdata)) &&
      !is.object(newdata) && is.null(dimnames(newdata))) {
    run <- if (!is.null(timeout)) list(timeout, NULL, NULL)
    outputs <- call_native(.Call(mivela_predict, scorer$session, newdata, NULL, NULL, TRUE, NULL, scorer$integer64, run),
                           on_failure = identity)
    if (!inherits(outputs, "mivela_failure")) {
      outputs <- run_result(outputs)
      return(outputs)
    }
    if (outputs$class == "mivela_timeout_error") api_run_stopped(scorer)
    # The rows fit the model and the runtime refused the run: running it again would not help.
    if (outputs$class == "mivela_inference_error") raise_failure(outputs)
  }
  tryCatch(predict(scorer$session, newdata, simplify = FALSE, integer64 = scorer$integer64, timeout = timeout),
           mivela_timeout_error = function(e) api_run_stopped(scorer))
}

api_run_stopped <- function(scorer) api_timeout_stop(scorer$timeout, "its run was stopped")
