# What predict() sets for its runs beside the data: a time limit, the tag the runtime's log
# shows for each run, and values for initializers that the model lets a run override.

run_settings <- function(signature, timeout, run_tag, initializers) {
  list(timeout = timeout_arg(timeout), tag = run_tag_arg(run_tag), initializers = initializers_arg(initializers, signature))
}

timeout_arg <- function(timeout) {
  if (is.null(timeout)) return(NULL)
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) || timeout <= 0 || timeout > 1e9 || inherits(timeout, "difftime")) {
    option_stop("timeout", "NULL or a number of seconds, more than 0 (and at most 1e9)", timeout)
  }
  as.double(timeout)
}

run_tag_arg <- function(run_tag) {
  if (is.null(run_tag)) return(NULL)
  if (!is.character(run_tag) || length(run_tag) != 1L || is.na(run_tag)) option_stop("run_tag", "NULL or one text", run_tag)
  enc2utf8(run_tag)
}

# A list named by overridable initializer, each value checked as an input of its type is.
initializers_arg <- function(initializers, signature) {
  if (is.null(initializers)) return(NULL)
  known <- signature$initializers
  names_of <- if (length(known)) name_list(names(known)) else "none"
  given <- names(initializers)
  if (!is.list(initializers) || is.data.frame(initializers) || !length(initializers) || is.null(given) ||
      anyNA(given) || !all(nzchar(given))) {
    option_stop("initializers", sprintf("NULL or a list named by the initializers the model lets a run override (%s)", names_of),
                initializers)
  }
  unknown <- setdiff(given, names(known))
  if (length(unknown)) {
    mivela_stop(sprintf("Option initializers names %s, which the model does not let a run override; those it does are %s.",
                        name_list(unknown), names_of), "mivela_option_error")
  }
  if (anyDuplicated(given)) {
    mivela_stop(sprintf("Option initializers names %s more than once.", name_list(unique(given[duplicated(given)]))),
                "mivela_option_error")
  }
  for (name in given) {
    entry <- known[[name]]
    value <- as_input_value(initializers[[name]], entry)
    dims <- tensor_dims(value, entry)
    if (!dims_fit(dims, entry$dims, entry$rank0)) dims_stop(dims, value, entry)
    if (is.null(dim(value)) && length(dims) == 2L) dim(value) <- dims
    initializers[[name]] <- value
  }
  initializers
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
