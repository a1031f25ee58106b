# install_onnx_runtime(): fetch an ONNX Runtime archive, check it, take the shared library out,
# try it in a child process and only then put it in place. Every file an install writes goes
# into a private folder in the destination until the library and its record are swapped in.

#' Install ONNX Runtime
#'
#' Downloads the ONNX Runtime shared library for this platform, checks it and installs it where
#' mivela finds it. When the version asked for is already installed there and intact, nothing
#' is downloaded or replaced, and the call says so.
#'
#' @param destdir Folder to install the library into. The default, `NULL`, is the folder
#'   `onnxruntime` in `tools::R_user_dir("mivela", "data")`: it belongs to the user, not to an R
#'   library, so the runtime stays when mivela is reinstalled or upgraded and serves mivela
#'   from whichever library holds it.
#' @param version Version of ONNX Runtime to install (1.27 or newer). A library of another
#'   version is refused, naming both. A version without its last number, such as `"1.30"`,
#'   stands for any 1.30.x: `source = "npm"` installs the newest one npm finds, and the release
#'   archives, which are named by full versions, need the full one. When `version` is not
#'   given and `source` is an archive file or a URL, the archive's own version is installed.
#' @param source Where to get the library:
#'   * `NULL`: the official release archive for this platform and `version`, downloaded from the
#'     URL template in the option `mivela.onnxruntime_url`, else in the environment variable
#'     `MIVELA_ONNXRUNTIME_URL`, else
#'     `https://github.com/microsoft/onnxruntime/releases/download/v{version}/onnxruntime-{os}-{arch}-{version}.{ext}`.
#'     The placeholders become the version, `linux`/`osx`/`win`, `x64`/`aarch64`/`arm64`/`x86_64`
#'     and `tgz`/`zip`; a mirror or a local folder (`file://`) can take its place.
#'   * a path to an archive you already have: an official release archive (`.tgz` or `.zip`,
#'     with the library under `onnxruntime-<os>-<arch>-<version>/lib/`), or the npm package's
#'     tarball `onnxruntime-node-<version>.tgz` (library under `package/bin/napi-v6/<os>/<arch>/`).
#'   * a URL (`https://`, `http://` or `file://`) of such an archive, downloaded with
#'     [utils::download.file()]. A download may take up to an hour, unless you set the option
#'     `timeout` to another value than R's default of 60 seconds: then that value applies.
#'   * `"npm"`: the tarball of the npm package `onnxruntime-node`, fetched with `npm pack` (npm
#'     must be on the `PATH`). It is kept in `tools::R_user_dir("mivela", "cache")` and reused,
#'     after a new check, by later calls.
#' @param force Install even when the version asked for is already installed.
#' @param quiet Do not report progress.
#' @param sha256,sha512 Checksum the archive must match, as hex digits or in the
#'   `"sha512-<base64>"` form npm uses. Without them, archives whose checksum mivela pins (the
#'   npm tarball of 1.30.0) are checked against the pinned value; any other archive is accepted
#'   only from a local file or an `https://` or `file://` URL, with its SHA-256 reported.
#'
#' @details
#' Before anything is unpacked the archive is checked against its checksum, and then its whole
#' listing is read: an archive holding a link that leads out of its own folder, a hard link to
#' anything but one of its members, a device or FIFO, a member with an absolute path or `..`, or
#' a member larger than a runtime library can be (1 GiB) is refused, with an error naming the
#' member, before anything is written. A checksum only says who made the archive. Then the
#' library alone is copied out, as a regular file, into a private folder inside `destdir`,
#' and tried in a separate R process, which loads the example model shipped with mivela and runs
#' it: a library older than 1.27, built for another platform, damaged or not ONNX Runtime at all
#' is refused with an error, and the library already installed stays as it was. Only a library
#' that passed replaces it, by renaming. A small record beside the library (the library's file
#' name followed by `.dcf`) keeps its version, origin, size and time for
#' [onnx_runtime_version()] and for telling an intact library from a changed one.
#'
#' An interrupt (Ctrl-C) stops the install at once, the trial's R process included, and reaches
#' you as R's interrupt; a failure of any kind, a full disk included, leaves the library and
#' record that were there as they were. An install that was killed cannot clean up: the next
#' install into the same folder removes what it left (hidden files and folders named
#' `.onnxruntime-*`) once no process of its own runs any more, and says so.
#'
#' @section Which runtime mivela uses:
#' The runtime is found through the environment variable `ORT_DYLIB_PATH`. When the user has not
#' set it, `install_onnx_runtime()` sets it to the library it installed, so the current session
#' can use it (even after a failed `RSession$from_path()`) and R processes it starts do too, and
#' loading mivela sets it to the library in the default folder, so new sessions use it. A value
#' you set yourself is never changed. After an install into another `destdir`, new sessions need
#' `ORT_DYLIB_PATH` set to the library, for example with a line
#' `ORT_DYLIB_PATH=<path>` in `~/.Renviron`. See [onnx_runtime_path()] for the whole search.
#' A session opens the runtime only once: when it already opened one, it keeps it until R
#' restarts, and the message says so.
#'
#' @section Errors:
#' Every failure is an error of class `mivela_error` and of one of these classes, with a message
#' saying what to do: `mivela_unsupported_platform_error`, `mivela_source_error` (an argument or
#' a source that cannot serve), `mivela_destination_error` (the folder cannot be created or
#' written, or the disk is full), `mivela_download_error` (no network, an answer of the server
#' such as 404, the timeout, or npm failed, with npm's own words), `mivela_npm_error` (npm
#' missing), `mivela_checksum_error`, `mivela_archive_error` (a damaged or refused archive, no
#' library for this platform in it, or another version than the one asked for) and
#' `mivela_runtime_check_error` (the library was tried and refused).
#'
#' @return The path of the installed library, invisibly.
#' @seealso [onnx_runtime_path()], [onnx_runtime_version()].
#' @examples
#' # Which library mivela would load now, and its version:
#' onnx_runtime_path()
#' onnx_runtime_version()
#' @examplesIf interactive()
#' # Download and install the official release for this platform:
#' install_onnx_runtime()
#' # Or install from an archive downloaded before, for example on a machine without internet:
#' # install_onnx_runtime(source = "~/Downloads/onnxruntime-linux-x64-1.30.0.tgz")
#' @export
install_onnx_runtime <- function(destdir = NULL, version = "1.30.0", source = NULL, force = FALSE,
                                 quiet = FALSE, sha256 = NULL, sha512 = NULL) {
  check_arguments(destdir, version, force, quiet)
  version_given <- !missing(version)
  platform <- runtime_platform()
  origin <- runtime_source(source, version, platform)
  expected <- expected_checksums(origin$name, sha256, sha512)
  if (length(expected) == 0 && identical(origin$scheme, "http")) {
    mivela_stop(sprintf(paste0(
      "Refusing to download %s over plain http:// without a checksum. Use https://, or give the ",
      "archive's sha256 or sha512."), origin$location), "mivela_checksum_error")
  }
  default_place <- is.null(destdir)
  dir <- if (default_place) default_runtime_dir() else path.expand(destdir)
  target <- file.path(dir, platform$file)
  if (dir.exists(target)) {
    mivela_stop(sprintf("%s is a folder, where the library would go. Remove or rename it, or choose another `destdir`.", target),
                "mivela_destination_error")
  }
  started <- Sys.time()
  if (dir.exists(dir)) {
    removed <- tryCatch(remove_leftovers(dir, started), error = function(e) character())
    if (length(removed) && !quiet) message(leftover_report(removed))
  }
  # Whether the archive must be the version asked for (else it may state its own).
  binding <- version_given || origin$kind %in% c("release", "npm")
  entry <- if (!force) installed_entry(target, origin, version, binding)
  if (!is.null(entry)) {
    target <- normalizePath(target)
    if (!quiet) {
      message(sprintf("ONNX Runtime %s is already installed at %s (from %s); nothing was downloaded or replaced. Use force = TRUE to install it again.",
                      entry[["Version"]], target, origin_text(entry)))
    }
    activate_runtime(target, default_place, quiet = TRUE)
    return(invisible(target))
  }
  dir <- prepare_destination(dir, default_place)
  target <- file.path(dir, platform$file)
  work <- private_folder(dir)
  if (is.null(work)) destination_error(sprintf("Cannot write into %s.", dir), default_place)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)

  archive <- fetch_archive(origin, version, expected, sha256, sha512, work, quiet)
  archive_sha256 <- file_digest(archive$path, "sha256")
  report_archive_check(archive$name, archive$expected, archive_sha256, quiet)
  staged <- file.path(work, platform$file)
  installed_version <- extract_runtime(archive$path, archive$name, platform, staged,
                                       function(stated) settle_version(stated, archive, version, binding))
  check_runtime(staged, archive$name, work, platform)

  entry <- record_entry(staged, c(
    Version = installed_version, Platform = paste(platform$os, platform$cpu, sep = "-"), Kind = origin$kind,
    Source = origin$location, Archive = archive$name, ArchiveSHA256 = archive_sha256,
    Checked = if (length(archive$expected)) paste(names(archive$expected), collapse = " ") else "no"))
  commit_runtime(staged, target, entry, work)
  if (default_place) runtime_state$damaged <- NULL
  if (!quiet) {
    message(sprintf("Installed ONNX Runtime %s for %s-%s from %s at %s.",
                    if (is.na(installed_version)) "(version not stated)" else installed_version,
                    platform$os, platform$cpu, origin_text(entry), target))
  }
  activate_runtime(target, default_place, quiet)
  invisible(target)
}

# The arguments' types, checked before anything else. Texts marked "bytes" are refused: R's file
# functions cannot translate them.
check_arguments <- function(destdir, version, force, quiet) {
  for (flag in list(list("force", force), list("quiet", quiet))) {
    if (!isTRUE(flag[[2]]) && !isFALSE(flag[[2]])) mivela_stop(sprintf("`%s` must be TRUE or FALSE.", flag[[1]]), "mivela_source_error")
  }
  if (!is_text(version) || !grepl("^[0-9]+\\.[0-9]+(\\.[0-9]+)?$", version)) {
    mivela_stop("`version` must be a version text such as \"1.30.0\".", "mivela_source_error")
  }
  if (!is.null(destdir) && !is_text(destdir)) {
    mivela_stop("`destdir` must be NULL or the path of a folder, as one text (not marked \"bytes\").", "mivela_destination_error")
  }
}

destination_error <- function(problem, default_place) {
  hint <- if (default_place) {
    "Set R_USER_DATA_DIR to a folder you can write to, or give `destdir`."
  } else {
    "Choose another `destdir`, or fix the folder's permissions."
  }
  mivela_stop(paste(problem, hint), "mivela_destination_error")
}

# Creates `dir` when needed. Returns its full path.
prepare_destination <- function(dir, default_place) {
  if (!dir.exists(dir) && !isTRUE(suppressWarnings(dir.create(dir, recursive = TRUE)))) {
    destination_error(sprintf("Cannot create the folder %s for ONNX Runtime.", dir), default_place)
  }
  normalizePath(dir)
}

# Whether version text `actual` is the version `wanted` names: "1.30" is any 1.30.x.
version_matches <- function(actual, wanted) {
  wanted_parts <- strsplit(wanted, ".", fixed = TRUE)[[1L]]
  actual_parts <- strsplit(sub("[-+].*$", "", actual), ".", fixed = TRUE)[[1L]]
  length(actual_parts) >= length(wanted_parts) &&
    identical(suppressWarnings(as.integer(actual_parts[seq_along(wanted_parts)])), as.integer(wanted_parts))
}

# The record entry of the library installed at `target` when it is intact and is the version this
# call asks for; NULL otherwise. Without `version`, a local archive asks for the version it
# states (read from its listing, which unpacks nothing), and a URL for what it gave last time.
installed_entry <- function(target, origin, version, binding) {
  if (!file.exists(target)) return(NULL)
  entry <- read_runtime_record(target)
  if (is.null(entry) || is.na(entry_field(entry, "Version"))) return(NULL)
  wanted <- if (binding) {
    version
  } else if (origin$kind == "file" || (identical(origin$scheme, "file") && isTRUE(file.size(origin$path) > 0))) {
    archive_listing(origin$path, origin$name, enough = TRUE)$version
  } else {
    NA_character_
  }
  if (is.na(wanted) && identical(unname(entry["Source"]), origin$location)) wanted <- entry[["Version"]]
  if (!is.na(wanted) && version_matches(entry[["Version"]], wanted)) entry else NULL
}

# The version to record for the library of `archive`: the one it states (or npm resolved), which
# must be the one asked for when `binding`; the asked one when the archive states none.
settle_version <- function(stated, archive, version, binding) {
  found <- if (!is.na(stated)) stated else if (!is.null(archive$version)) archive$version else NA_character_
  if (binding && !is.na(found) && !version_matches(found, version)) {
    mivela_stop(sprintf(paste0(
      "%s holds ONNX Runtime %s, not the %s asked for, so nothing was replaced. Give version = \"%s\" ",
      "to install it, or an archive of %s."), archive$name, found, version, found, version), "mivela_archive_error")
  }
  if (!is.na(found)) found else if (binding && full_version(version)) version else NA_character_
}

# The archive named by `origin`, checked against its checksums: its path, name and `expected`
# checksums, and for npm the version npm resolved. Downloads go into the private folder `work`.
fetch_archive <- function(origin, version, expected, sha256, sha512, work, quiet) {
  if (origin$kind == "npm") return(npm_archive(version, sha256, sha512, work, quiet))
  if (origin$kind == "release" && !full_version(version)) {
    mivela_stop(sprintf("The release archives are named by full versions: give one such as \"%s.0\", not \"%s\".", version, version),
                "mivela_source_error")
  }
  path <- if (!is.null(origin$path)) {
    normalizePath(check_local_archive(origin$path, origin$location))
  } else {
    if (!quiet) message(sprintf("Downloading ONNX Runtime from %s", origin$location))
    download_archive(origin$location, file.path(work, "download"), quiet)
  }
  verify_archive(path, origin$name, expected)
  list(path = path, name = origin$name, expected = expected)
}

# Says which check the archive passed, or its SHA-256 when there was none.
report_archive_check <- function(archive_name, expected, archive_sha256, quiet) {
  if (length(expected) == 0) {
    # Reported even when quiet: the user is the only one who can check this value.
    message(sprintf("%s was not checked against a pinned checksum; its SHA-256 is %s. Pass it as `sha256` to pin it.",
                    archive_name, archive_sha256))
  } else if (!quiet) {
    message(sprintf("%s matches its %s checksum.", archive_name, paste(names(expected), collapse = " and ")))
  }
}

# Points this session at the installed library unless the user chose another one, and says
# which R processes will use it: a process that has opened a runtime keeps it.
activate_runtime <- function(target, default_place, quiet) {
  if (user_chose_runtime()) {
    if (!quiet) {
      message(sprintf("ORT_DYLIB_PATH is set to '%s', so mivela keeps using that library. Unset it to use this one.",
                      Sys.getenv("ORT_DYLIB_PATH")))
    }
    return(invisible())
  }
  opened <- opened_runtime(c(Sys.getenv("ORT_DYLIB_PATH"), target))
  use_runtime(target)
  if (quiet) return(invisible())
  this_process <- if (is.null(opened)) {
    "This R process uses it for its first model; if it has already opened a runtime, it keeps that one until R restarts."
  } else if (is.na(opened)) {
    "This R process uses it from its first model on."
  } else {
    sprintf("This R process has already opened a runtime (%s) and keeps it until R restarts; new R processes will use the one just installed.", opened)
  }
  later <- if (default_place) {
    "New R processes find it by themselves."
  } else {
    sprintf("For new R processes, set ORT_DYLIB_PATH=%s (for example in ~/.Renviron).", target)
  }
  message(this_process, " ", later)
  invisible()
}
