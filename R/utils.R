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
