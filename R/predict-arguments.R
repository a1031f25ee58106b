# predict()'s arguments beside newdata, checked once per call before anything is converted: what
# the call returns and how, and what it sets for its runs (a time limit, the tag the runtime's log
# shows for each run, values for initializers that the model lets a run override).

type_arg <- function(type) {
  if (identical(type, c("outputs", "class", "prob"))) return("outputs")
  if (is.character(type) && length(type) == 1L && !is.na(type) && type %in% c("outputs", "class", "prob")) return(type)
  input_stop('type must be "outputs" (the model\'s outputs), "class" (a factor of classes) or "prob" (class probabilities).')
}

# How the native library converts and what it returns, checked once per call; the refusal of a
# model mivela cannot score comes first.
scoring_options <- function(signature, outputs, layout, na_string, integer64) {
  refused <- signature$refusal
  if (!is.null(outputs)) {
    outputs <- outputs_arg(outputs, signature)
    refused <- refusal(signature$inputs, signature$outputs[outputs])
  }
  if (!is.null(refused)) mivela_stop(refused$message, refused$class)
  layout <- layout_arg(layout)
  if (!is.null(na_string) && !(is.character(na_string) && length(na_string) == 1L && !is.na(na_string))) {
    input_stop("na_string must be NULL (NA in text is refused) or one text that NA becomes.")
  }
  if (!is.null(na_string)) na_string <- enc2utf8(na_string)
  if (!isTRUE(integer64) && !isFALSE(integer64)) input_stop("integer64 must be TRUE or FALSE.")
  if (integer64) need_package("bit64", "integer64 = TRUE (outputs as bit64::integer64 vectors)")
  list(outputs = outputs, layout = layout, reverse_axes = layout == "r", na_string = na_string, integer64 = integer64)
}

outputs_arg <- function(outputs, signature) {
  known <- names(signature$outputs)
  if (!is.character(outputs) || !length(outputs) || anyNA(outputs)) {
    input_stop(sprintf("outputs must be NULL (every output) or names of the model's outputs: %s.", name_list(known)))
  }
  unknown <- setdiff(outputs, known)
  if (length(unknown)) {
    input_stop(sprintf("The model has no output(s) %s; its outputs are %s.", name_list(unknown), name_list(known)))
  }
  if (anyDuplicated(outputs)) input_stop(sprintf("outputs names %s more than once.", name_list(unique(outputs[duplicated(outputs)]))))
  outputs
}

# What scoring_options() and run_settings() make of predict()'s defaults, made once.
default_options <- list(outputs = NULL, layout = "r", reverse_axes = TRUE, na_string = NULL, integer64 = FALSE,
                        run = list(timeout = NULL, tag = NULL, initializers = NULL))

layout_arg <- function(layout) {
  if (identical(layout, "r") || identical(layout, c("r", "storage"))) return("r")
  if (identical(layout, "storage")) return("storage")
  input_stop('layout must be "r" (R\'s indexing) or "storage" (run()\'s storage-order reading).')
}

run_settings <- function(session, signature, timeout, run_tag, initializers) {
  list(timeout = timeout_arg(timeout), tag = run_tag_arg(run_tag), initializers = initializers_arg(session, initializers, signature))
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
initializers_arg <- function(session, initializers, signature) {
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
    value <- as_input_value(session, initializers[[name]], entry)
    dims <- tensor_dims(value, entry)
    if (!fits_declared(session, name, dims)) dims_stop(dims, value, entry)
    if (is.null(dim(value)) && length(dims) == 2L) dim(value) <- dims
    initializers[[name]] <- value
  }
  initializers
}
