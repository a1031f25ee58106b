# install_onnx_runtime(): fetch an ONNX Runtime archive, check it, take the shared library out,
# try it in a child process and only then put it in place.

default_release_url <- paste0("https://github.com/microsoft/onnxruntime/releases/download/",
                              "v{version}/onnxruntime-{os}-{arch}-{version}.{ext}")

# The option wins over the environment variable, so one R session can differ from the machine.
release_url_template <- function() {
  template <- getOption("mivela.onnxruntime_url")
  if (is.null(template)) template <- Sys.getenv("MIVELA_ONNXRUNTIME_URL")
  if (nzchar(template)) template else default_release_url
}

release_url <- function(version, platform, template = release_url_template()) {
  values <- c(version = version, os = platform$os, arch = platform$release_arch, ext = platform$ext)
  for (name in names(values)) template <- gsub(paste0("{", name, "}"), values[[name]], template, fixed = TRUE)
  template
}

url_file_name <- function(url) basename(sub("[?#].*$", "", url))

# What `source` names: kind ("release", "npm", "url" or "file"), location (URL, "npm" or the
# normalized path), the archive's file name, and for URLs the scheme.
runtime_source <- function(source, version, platform) {
  as_url <- function(kind, url) {
    scheme <- tolower(sub("://.*$", "", url))
    if (!scheme %in% c("https", "http", "file")) {
      mivela_stop(sprintf("Cannot download '%s': only https://, http:// and file:// URLs are supported.", url),
                  "mivela_source_error")
    }
    list(kind = kind, location = url, name = url_file_name(url), scheme = scheme)
  }
  if (is.null(source)) return(as_url("release", release_url(version, platform)))
  if (!is.character(source) || length(source) != 1 || is.na(source) || !nzchar(source)) {
    mivela_stop("`source` must be NULL, \"npm\", a URL or the path of an archive file.", "mivela_source_error")
  }
  if (identical(source, "npm")) {
    return(list(kind = "npm", location = "npm", name = sprintf("onnxruntime-node-%s.tgz", version)))
  }
  if (grepl("^[A-Za-z][A-Za-z0-9+.-]*://", source)) return(as_url("url", source))
  path <- path.expand(source)
  if (!file.exists(path) || dir.exists(path)) {
    mivela_stop(sprintf("There is no archive file at '%s'. Give the path of a downloaded ONNX Runtime archive, a URL, \"npm\", or NULL.",
                        source), "mivela_source_error")
  }
  list(kind = "file", location = normalizePath(path), name = basename(path))
}

# Creates `dir` when needed and makes sure files can be written into it. Returns its full path.
prepare_destination <- function(dir, default_place) {
  hint <- if (default_place) {
    "Set R_USER_DATA_DIR to a folder you can write to, or give `destdir`."
  } else {
    "Choose another `destdir`, or fix the folder's permissions."
  }
  if (!dir.exists(dir) && !isTRUE(suppressWarnings(dir.create(dir, recursive = TRUE)))) {
    mivela_stop(sprintf("Cannot create the folder %s for ONNX Runtime. %s", dir, hint), "mivela_destination_error")
  }
  probe <- tempfile(".mivela-probe-", tmpdir = dir)
  writable <- isTRUE(suppressWarnings(file.create(probe)))
  unlink(probe)
  if (!writable) mivela_stop(sprintf("Cannot write into %s. %s", dir, hint), "mivela_destination_error")
  normalizePath(dir)
}

download_archive <- function(url, dest, quiet) {
  # Runtime archives are large; R's default of 60 seconds would cut a slow download short.
  old <- options(timeout = max(3600, getOption("timeout")))
  on.exit(options(old))
  failure <- tryCatch({
    status <- utils::download.file(url, dest, mode = "wb", quiet = quiet)
    if (status == 0) NULL else simpleError(sprintf("the download ended with status %d", status))
  }, error = identity, warning = identity)
  if (is.null(failure)) return(dest)
  unlink(dest)
  mivela_stop(sprintf(paste0(
    "Could not download %s: %s\nCheck the network connection (and proxy settings), or download ",
    "the archive another way and run install_onnx_runtime(source = \"<path of the archive>\")."),
    url, conditionMessage(failure)), "mivela_download_error", failure)
}

# The npm tarball, from the user cache when it is there and still matches `expected`, else from
# `npm pack` (checked, then kept in the cache). Always returns a checked archive.
npm_archive <- function(version, name, expected, staging, quiet) {
  cache_dir <- tools::R_user_dir("mivela", "cache")
  cached <- file.path(cache_dir, name)
  if (file.exists(cached)) {
    valid <- tryCatch({
      verify_archive(cached, name, expected)
      TRUE
    }, mivela_checksum_error = function(e) FALSE)
    if (valid) {
      if (!quiet) message("Using ", cached, ".")
      return(cached)
    }
    if (!quiet) message(cached, " does not match its checksum; fetching it again.")
    unlink(cached)
  }
  npm <- Sys.which("npm")
  if (!nzchar(npm)) {
    mivela_stop(paste0("npm is not on the PATH, so source = \"npm\" cannot fetch onnxruntime-node. ",
                       "Install npm, or use the release archive: install_onnx_runtime()."), "mivela_npm_error")
  }
  if (!quiet) message(sprintf("Fetching onnxruntime-node@%s with npm (about 110 MB, kept in %s).", version, cache_dir))
  old <- setwd(staging)
  on.exit(setwd(old))
  # A private npm cache keeps a second copy of the tarball out of the user's npm cache.
  output <- suppressWarnings(system2(npm, c("pack", paste0("onnxruntime-node@", version), "--ignore-scripts",
                                            "--loglevel=error", "--no-audit", "--no-fund", "--cache", "npm-cache"),
                                     stdout = TRUE, stderr = TRUE))
  packed <- file.path(staging, name)
  if (!file.exists(packed)) {
    mivela_stop(sprintf("npm pack onnxruntime-node@%s failed:\n%s\nCheck the network connection and the version.",
                        version, paste(output, collapse = "\n")), "mivela_download_error")
  }
  verify_archive(packed, name, expected)
  dir.create(cache_dir, recursive = TRUE, showWarnings = FALSE)
  if (place_file(packed, cached)) cached else packed
}

# Copies `from` to `to` through a temporary file beside `to`, so `to` is never seen half written.
place_file <- function(from, to) {
  temp <- tempfile(".mivela-", tmpdir = dirname(to))
  on.exit(unlink(temp))
  isTRUE(suppressWarnings(file.copy(from, temp))) && file.rename(temp, to)
}

record_path <- function(library) paste0(library, ".dcf")

# The record install_onnx_runtime() keeps beside a library, as a named character vector; NULL
# when there is none, or when the library's size no longer matches it.
read_runtime_record <- function(library) {
  fields <- tryCatch(read.dcf(record_path(library))[1, ], error = function(e) NULL, warning = function(w) NULL)
  size <- format(file.size(library), scientific = FALSE)
  if (is.null(fields) || !identical(unname(fields["Size"]), size)) return(NULL)
  fields
}

# Whether `target` already holds, intact, what this call would install: the same version from
# an official source, or the same archive.
already_installed <- function(target, origin, version) {
  record <- read_runtime_record(target)
  if (is.null(record) || !identical(unname(record["LibrarySHA256"]), file_digest(target, "sha256"))) return(FALSE)
  official <- c("release", "npm")
  switch(origin$kind,
         file = identical(unname(record["ArchiveSHA256"]), file_digest(origin$location, "sha256")),
         url = identical(unname(record["Source"]), origin$location),
         identical(unname(record["Version"]), version) && isTRUE(record["Kind"] %in% official))
}

#' Install ONNX Runtime
#'
#' Downloads the ONNX Runtime shared library for this platform, checks it and installs it where
#' mivela finds it. Nothing is downloaded or replaced when the same version is already installed
#' there and intact.
#'
#' @param destdir Folder to install the library into. The default, `NULL`, is the folder
#'   `onnxruntime` in `tools::R_user_dir("mivela", "data")`: it belongs to the user, not to an R
#'   library, so the runtime stays when mivela is reinstalled or upgraded and serves mivela
#'   from whichever library holds it.
#' @param version Version of ONNX Runtime to download (1.27 or newer).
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
#'     [utils::download.file()].
#'   * `"npm"`: the tarball of the npm package `onnxruntime-node`, fetched with `npm pack` (npm
#'     must be on the `PATH`). It is kept in `tools::R_user_dir("mivela", "cache")` and reused,
#'     after a new check, by later calls.
#' @param force Install even when the same version is already installed.
#' @param quiet Do not report progress.
#' @param sha256,sha512 Checksum the archive must match, as hex digits or in the
#'   `"sha512-<base64>"` form npm uses. Without them, archives whose checksum mivela pins (the
#'   npm tarball of 1.30.0) are checked against the pinned value; any other archive is accepted
#'   only from a local file or an `https://` or `file://` URL, with its SHA-256 reported.
#'
#' @details
#' Before anything is extracted the archive is checked against its checksum. The library is then
#' copied into `destdir` under a temporary name and tried in a separate R process, which loads
#' the example model shipped with mivela and runs it: a library older than 1.27, built for
#' another platform, damaged or not ONNX Runtime at all is refused with an error, and the library
#' already installed stays as it was. Only a library that passed replaces it, by renaming, so an
#' interrupted install never leaves part of a library behind. A small record beside the library
#' (the library's file name followed by `.dcf`) keeps its version and origin for
#' [onnx_runtime_version()].
#'
#' @section Which runtime mivela uses:
#' The runtime is found through the environment variable `ORT_DYLIB_PATH`. When the user has not
#' set it, `install_onnx_runtime()` sets it to the library it installed, so the current session
#' can use it at once (even after a failed `RSession$from_path()`), and loading mivela sets it to
#' the library in the default folder, so new sessions use it too. A value you set yourself is
#' never changed. After an install into another `destdir`, new sessions need
#' `ORT_DYLIB_PATH` set to the library, for example with a line
#' `ORT_DYLIB_PATH=<path>` in `~/.Renviron`. See [onnx_runtime_path()] for the whole search.
#' A session opens the runtime only once: when one was already opened, restart R to use another.
#'
#' @section Errors:
#' Every failure is an error of class `mivela_error` and of one of these classes, with a message
#' saying what to do: `mivela_unsupported_platform_error`, `mivela_source_error`,
#' `mivela_destination_error` (the folder cannot be created or written), `mivela_download_error`
#' (no network, or npm failed), `mivela_npm_error` (npm missing), `mivela_checksum_error`,
#' `mivela_archive_error` (damaged archive, or no library for this platform in it) and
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
  if (!is.character(version) || length(version) != 1 || !grepl("^[0-9]+\\.[0-9]+(\\.[0-9]+)?$", version)) {
    mivela_stop("`version` must be a version text such as \"1.30.0\".", "mivela_source_error")
  }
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
  if (!force && file.exists(target) && already_installed(target, origin, version)) {
    activate_runtime(normalizePath(target), default_place, quiet = TRUE)
    return(invisible(normalizePath(target)))
  }
  dir <- prepare_destination(dir, default_place)
  target <- file.path(dir, platform$file)

  staging <- tempfile("mivela-install-")
  dir.create(staging)
  on.exit(unlink(staging, recursive = TRUE), add = TRUE)
  archive <- fetch_archive(origin, version, expected, staging, quiet)
  archive_sha256 <- file_digest(archive, "sha256")
  report_archive_check(origin$name, expected, archive_sha256, quiet)
  extracted <- extract_runtime(archive, origin$name, platform, file.path(staging, "extracted"))

  staged <- tempfile(".onnxruntime-", tmpdir = dir)
  on.exit(unlink(staged), add = TRUE)
  if (!isTRUE(suppressWarnings(file.copy(extracted$library, staged)))) {
    mivela_stop(sprintf("Cannot write the library into %s; is the disk full?", dir), "mivela_destination_error")
  }
  check_runtime(staged, origin$name)

  installed_version <- if (!is.na(extracted$version)) {
    extracted$version
  } else if (origin$kind %in% c("release", "npm") || !missing(version)) {
    version
  } else {
    NA_character_
  }
  record <- c(Version = installed_version, Platform = paste(platform$os, platform$cpu, sep = "-"),
              Kind = origin$kind, Source = origin$location, Archive = origin$name,
              ArchiveSHA256 = archive_sha256,
              Checked = if (length(expected)) paste(names(expected), collapse = " ") else "no",
              LibrarySHA256 = file_digest(staged, "sha256"),
              Size = format(file.size(staged), scientific = FALSE),
              Installed = format(Sys.time(), "%Y-%m-%d %H:%M:%S UTC", tz = "UTC"))
  put_in_place(staged, target, record)
  if (!quiet) {
    message(sprintf("Installed ONNX Runtime %s for %s-%s at %s.",
                    if (is.na(installed_version)) "(version not stated)" else installed_version,
                    platform$os, platform$cpu, target))
  }
  activate_runtime(target, default_place, quiet)
  invisible(target)
}

# The archive named by `origin`, checked against `expected` (an npm tarball is checked on its way
# into the cache).
fetch_archive <- function(origin, version, expected, staging, quiet) {
  archive <- switch(origin$kind,
    npm = npm_archive(version, origin$name, expected, staging, quiet),
    file = origin$location,
    {
      if (!quiet) message(sprintf("Downloading ONNX Runtime from %s", origin$location))
      download_archive(origin$location, file.path(staging, origin$name), quiet)
    })
  if (origin$kind != "npm") verify_archive(archive, origin$name, expected)
  archive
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

# Renames the checked library at `staged` (in the destination folder) to `target`, with its
# record beside it. The library goes first: a stale record is noticed by the library's size and
# checksum, a missing library would not be.
put_in_place <- function(staged, target, record) {
  staged_record <- tempfile(".onnxruntime-", tmpdir = dirname(target))
  on.exit(unlink(staged_record))
  write.dcf(rbind(record), staged_record)
  if (!file.rename(staged, target) || !file.rename(staged_record, record_path(target))) {
    mivela_stop(sprintf("Cannot replace %s (is it in use by another program?). Close the programs using it and try again.",
                        target), "mivela_destination_error")
  }
}

# Points this session at the installed library unless the user chose another one, and says
# what new sessions will use.
activate_runtime <- function(target, default_place, quiet) {
  if (user_chose_runtime()) {
    if (!quiet) {
      message(sprintf("ORT_DYLIB_PATH is set to '%s', so mivela keeps using that library. Unset it to use this one.",
                      Sys.getenv("ORT_DYLIB_PATH")))
    }
    return(invisible())
  }
  use_runtime(target)
  if (!quiet && !default_place) {
    message(sprintf("This session uses it now. For new sessions, set ORT_DYLIB_PATH=%s (for example in ~/.Renviron).",
                    target))
  }
  invisible()
}
