# Helpers shared by the package's R files.

# Raises an error of class c(class, "mivela_error", "error", "condition"), so that callers can
# catch every failure of the package with `tryCatch(..., mivela_error = )`, or one kind by its
# own class. `parent` keeps the lower-level condition that caused it.
mivela_stop <- function(message, class, parent = NULL, ...) {
  stop(errorCondition(message, ..., class = c(class, "mivela_error"), call = NULL, parent = parent))
}

# Names in error texts are quoted as the native library quotes them: 'name', with escapes.
quote_name <- function(name) encodeString(name, quote = "'")

name_list <- function(names) paste(quote_name(names), collapse = ", ")

input_stop <- function(message) mivela_stop(message, "mivela_input_validation_error")

option_stop <- function(name, accepted, value) {
  shown <- if (is.null(value)) "NULL" else
    paste(utils::capture.output(utils::str(value, give.head = TRUE)), collapse = " ")
  mivela_stop(sprintf("Option %s must be %s; it is %s.", name, accepted, trimws(shown)), "mivela_option_error")
}

is_whole_number <- function(value, lowest) {
  is.numeric(value) && length(value) == 1L && !is.na(value) && is.finite(value) && value >= lowest &&
    value == round(value) && value <= .Machine$integer.max
}

# Suggested packages, loaded where `what` needs them, or a classed error that says how to install them.
need_package <- function(packages, what) {
  missing <- packages[!vapply(packages, requireNamespace, NA, quietly = TRUE)]
  if (length(missing)) {
    mivela_stop(sprintf("%s needs the package%s %s: install.packages(%s).", what, if (length(missing) > 1L) "s" else "",
                        paste(missing, collapse = ", "), deparse(missing)),
                "mivela_missing_package_error")
  }
}

describe_value <- function(value) {
  if (is.null(value)) return("NULL")
  if (isS4(value) || (is.object(value) && !is.factor(value))) return(paste("an object of class", class(value)[[1L]]))
  if (is.list(value)) return("a list")
  paste(typeof(value), "values")
}

# Every call of one of the package's own routines (src/binding/routines/routine_table.h) is
# call_native(.Call(routine, ...)). A routine hands back its failure as a value of class
# "mivela_failure", list(class, message, code), and call_native() raises the classed condition
# it names, with the runtime's error code as `code` (NA where the runtime gave none); no handler
# surrounds the call, and no text is read. `on_failure` takes the failure instead where the
# caller has a better answer. The .Call is written out at each use: R's checks match it with
# the registered routine, and its arguments are evaluated in place, where passing them on
# through `...` would cost every call more than the check itself (so would a default for
# `on_failure`).
call_native <- function(call, on_failure) {
  if (is.object(call) && inherits(call, "mivela_failure")) {
    return(if (missing(on_failure)) raise_failure(call) else on_failure(call))
  }
  call
}

raise_failure <- function(failure) {
  class <- failure$class
  if (class == "mivela_runtime_missing_error") stop_if_damaged_runtime(class)
  mivela_stop(failure$message, native_condition_class(class), code = failure$code)
}

# A missing runtime is one of the native library's other errors.
native_condition_class <- function(class) {
  if (identical(class, "mivela_runtime_missing_error")) c(class, "mivela_native_error") else class
}

# The package's routines with their argument names, as the native library registers them.
package_routines <- function() {
  table <- call_native(.Call(mivela_routine_table))
  stats::setNames(table$args, table$name)
}
