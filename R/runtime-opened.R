# Which runtime library this R process has already opened. The native loader opens one once and
# never closes it, so a new install cannot take its place in this process; the installer says so
# instead of claiming the session switched. The loader does not tell R, but on Linux the process's
# own memory map does.

# The path of the runtime this process has opened (one of `paths`, or any file named like the
# runtime library), NA when it has opened none, NULL when this system cannot tell.
opened_runtime <- function(paths = character()) {
  maps <- tryCatch(readLines("/proc/self/maps", warn = FALSE), error = function(e) NULL, warning = function(w) NULL)
  if (is.null(maps)) return(NULL)
  mapped <- unique(sub(" \\(deleted\\)$", "", sub("^[^/]*", "", maps[grepl(" /", maps)])))
  pattern <- tryCatch(runtime_platform()$pattern, mivela_error = function(e) "^$")
  found <- mapped[mapped %in% paths[nzchar(paths)] | grepl(pattern, basename(mapped))]
  if (length(found)) found[[1L]] else NA_character_
}
