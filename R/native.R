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
