# Where the ONNX Runtime library is, and the one side effect of loading the package: pointing
# ORT_DYLIB_PATH at a runtime that the native lookup would not find by itself.

# What this package put into ORT_DYLIB_PATH, so that a value the user chose is never overridden.
runtime_state <- new.env(parent = emptyenv())

# The shared library's file name, as the native lookup spells it on each system.
runtime_file_name <- function(sysname = Sys.info()[["sysname"]]) {
  switch(sysname, Windows = "onnxruntime.dll", Darwin = "libonnxruntime.dylib", "libonnxruntime.so")
}

# The platform the runtime is built for: the names the release archives and the npm package use
# for it, and the library's file names. `sysname` and `arch` as Sys.info() and R.version give them.
runtime_platform <- function(sysname = Sys.info()[["sysname"]], arch = R.version$arch) {
  os <- switch(sysname, Linux = "linux", Darwin = "osx", Windows = "win", NA_character_)
  cpu <- switch(arch, x86_64 = , amd64 = , "x86-64" = "x64", aarch64 = , arm64 = "arm64", NA_character_)
  if (is.na(os) || is.na(cpu)) {
    mivela_stop(sprintf(paste0(
      "ONNX Runtime publishes no prebuilt library for %s on %s. Build it from source and set ",
      "the environment variable ORT_DYLIB_PATH to the path of its shared library."), sysname, arch),
      "mivela_unsupported_platform_error")
  }
  list(
    os = os,
    cpu = cpu,
    # The release archives name 64-bit ARM Linux "aarch64" and Intel macOS "x86_64".
    release_arch = if (os == "linux" && cpu == "arm64") "aarch64" else if (os == "osx" && cpu == "x64") "x86_64" else cpu,
    ext = if (os == "win") "zip" else "tgz",
    npm_os = switch(os, linux = "linux", osx = "darwin", win = "win32"),
    file = runtime_file_name(sysname),
    # Versioned names as well: archives hold libonnxruntime.so.1.30.0 behind symbolic links.
    pattern = switch(os, linux = "^libonnxruntime\\.so(\\.[0-9]+)*$",
                     osx = "^libonnxruntime(\\.[0-9]+)*\\.dylib$", win = "^onnxruntime\\.dll$")
  )
}

# install_onnx_runtime()'s default folder: per user, outside every R library, so that it survives
# reinstalls and upgrades of the package and serves it from whichever library holds it.
default_runtime_dir <- function() file.path(tools::R_user_dir("mivela", "data"), "onnxruntime")

# Whether ORT_DYLIB_PATH holds a choice of the user's rather than one this package made.
user_chose_runtime <- function() {
  value <- Sys.getenv("ORT_DYLIB_PATH")
  nzchar(value) && !identical(value, runtime_state$dylib_path)
}

use_runtime <- function(path) {
  Sys.setenv(ORT_DYLIB_PATH = path)
  runtime_state$dylib_path <- path
}

# The runtime to point ORT_DYLIB_PATH at when the package loads: the one install_onnx_runtime()
# put in the default folder, else a copy in the package's own folder (which the native lookup
# finds only when the package's library is R_LIBS_USER). NA when there is neither. A library that
# no longer matches its record is passed over (a truncated library crashes the process that opens
# it), and the attribute "damaged" says which one and how to install it again.
runtime_to_use <- function(package_dir, data_dir = default_runtime_dir(), file = runtime_file_name()) {
  candidates <- c(file.path(data_dir, file), file.path(package_dir, "onnxruntime", "lib", file))
  damaged <- NULL
  for (candidate in candidates[file.exists(candidates) & !dir.exists(candidates)]) {
    found <- record_status(candidate)
    if (identical(found$status, "changed")) {
      if (is.null(damaged)) damaged <- damage_report(candidate, found$entries[1L, ])
      next
    }
    return(structure(normalizePath(candidate), damaged = damaged))
  }
  structure(NA_character_, damaged = damaged)
}

# The install_onnx_runtime() call that repeats the install a record entry describes.
repeat_call <- function(entry, dir) {
  field <- function(name) entry_field(entry, name)
  args <- c(if (normalizePath(dir, mustWork = FALSE) != normalizePath(default_runtime_dir(), mustWork = FALSE)) {
              paste("destdir =", deparse(dir))
            },
            switch(if (is.na(field("Kind"))) "" else field("Kind"), npm = 'source = "npm"',
                   file = , url = paste("source =", deparse(field("Source")))),
            if (field("Kind") %in% c("release", "npm") && !is.na(field("Version"))) paste("version =", deparse(field("Version"))))
  sprintf("install_onnx_runtime(%s)", paste(args, collapse = ", "))
}

damage_report <- function(library, entry) {
  size <- file.size(library)
  recorded <- suppressWarnings(as.numeric(entry[["Size"]]))
  change <- if (!identical(size, recorded)) {
    sprintf("it has %s bytes, but %s were installed", format(size, big.mark = ",", scientific = FALSE),
            format(recorded, big.mark = ",", scientific = FALSE))
  } else {
    "its content differs from what was installed"
  }
  sprintf(paste0(
    "The ONNX Runtime library %s was changed after it was installed (%s), so mivela does not ",
    "load it: a damaged library can crash R. Install it again with %s."), library, change, repeat_call(entry, dirname(library)))
}

# While the default install is damaged, a session's first model fails with the native lookup's
# "not found" (an error of class `class` "mivela_runtime_missing_error"): for that error, raises
# one that says why instead (and so does a message when the package is attached). Returns
# otherwise.
stop_if_damaged_runtime <- function(class, parent = NULL) {
  damaged <- runtime_state$damaged
  if (!is.null(damaged) && !nzchar(Sys.getenv("ORT_DYLIB_PATH")) && "mivela_runtime_missing_error" %in% class) {
    mivela_stop(damaged, "mivela_damaged_runtime_error", parent)
  }
}

.onLoad <- function(libname, pkgname) {
  # The module's methods raise classed errors, a damaged install's among them.
  classify_module_errors()
  # Loading must not fail over an optional convenience: any trouble leaves the variable alone.
  tryCatch({
    if (!nzchar(Sys.getenv("ORT_DYLIB_PATH"))) {
      path <- runtime_to_use(file.path(libname, pkgname))
      runtime_state$damaged <- attr(path, "damaged")
      if (!is.na(path)) use_runtime(as.vector(path))
    }
  }, error = function(e) NULL)
  invisible()
}

.onAttach <- function(libname, pkgname) {
  if (!is.null(runtime_state$damaged)) packageStartupMessage(runtime_state$damaged)
}

.onUnload <- function(libpath) {
  if (!user_chose_runtime() && nzchar(Sys.getenv("ORT_DYLIB_PATH"))) Sys.unsetenv("ORT_DYLIB_PATH")
  runtime_state$dylib_path <- NULL
  invisible()
}

# NA with the reason attached, as onnx_runtime_path() and onnx_runtime_version() answer.
no_answer <- function(reason) structure(NA_character_, reason = reason)

#' Where the ONNX Runtime library is, and which version it is
#'
#' `onnx_runtime_path()` tells which shared library the next [RSession] would open.
#' `onnx_runtime_version()` tells the version recorded for it by [install_onnx_runtime()].
#'
#' The runtime is looked for, in this order:
#' 1. the path in the environment variable `ORT_DYLIB_PATH`, when it is set and not empty. When
#'    it is not set, loading the package sets it to the runtime that [install_onnx_runtime()]
#'    put in its default folder, or else to a runtime copied into the package's own folder,
#'    `<library>/mivela/onnxruntime/lib/`;
#' 2. `<R_PACKAGE_DIR or R_LIBS_USER>/mivela/onnxruntime/lib/` followed by the library's file
#'    name (`libonnxruntime.so`, `libonnxruntime.dylib` or `onnxruntime.dll`).
#'
#' The runtime is opened once per R session, by the first `RSession$from_path()` that finds
#' it; a different library chosen later in the session is used only after R restarts.
#'
#' A library in those folders that no longer matches the size and time (or checksum) that its
#' install recorded was changed or damaged since: opening a truncated library can crash R. So
#' loading the package does not point `ORT_DYLIB_PATH` at it, attaching it says so in a startup
#' message with the call that installs it again, and `RSession$from_path()` then fails with an
#' error of class `mivela_damaged_runtime_error` that says the same.
#'
#' @return `onnx_runtime_path()`: the path of the library, or `NA` when there is none, with an
#'   attribute `"reason"` that says why and what to do.
#'
#'   `onnx_runtime_version()`: the version text, such as `"1.30.0"`, of that library as recorded
#'   when [install_onnx_runtime()] installed it; `NA` with a `"reason"` attribute when there is
#'   no library, or when it was put there by other means.
#' @seealso [install_onnx_runtime()] to install the runtime.
#' @examples
#' onnx_runtime_path()
#' onnx_runtime_version()
#' @export
onnx_runtime_path <- function() {
  chosen <- Sys.getenv("ORT_DYLIB_PATH")
  if (nzchar(chosen)) {
    if (file.exists(chosen)) return(chosen)
    return(no_answer(sprintf(paste0(
      "ORT_DYLIB_PATH is set to '%s', which does not exist. Correct or unset it, or run ",
      "install_onnx_runtime()."), chosen)))
  }
  base <- Sys.getenv("R_PACKAGE_DIR", unset = NA)
  if (is.na(base)) base <- Sys.getenv("R_LIBS_USER")
  file <- runtime_file_name()
  candidate <- if (nzchar(base)) paste0(base, "/mivela/onnxruntime/lib/", file) else file
  if (file.exists(candidate)) return(candidate)
  if (!is.null(runtime_state$damaged)) return(no_answer(runtime_state$damaged))
  no_answer(sprintf(paste0(
    "ONNX Runtime is not installed: ORT_DYLIB_PATH is not set and there is no %s. Run ",
    "install_onnx_runtime() to install it."), candidate))
}

#' @rdname onnx_runtime_path
#' @export
onnx_runtime_version <- function() {
  path <- onnx_runtime_path()
  if (is.na(path)) return(path)
  record <- read_runtime_record(path)
  version <- if (is.null(record)) NA_character_ else entry_field(record, "Version")
  if (is.na(version)) {
    return(no_answer(sprintf(paste0(
      "The version of %s is not known: it was not installed by install_onnx_runtime(), or ",
      "it was changed since."), path)))
  }
  version
}
