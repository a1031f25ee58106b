# Taking the runtime's shared library out of an archive: an official release archive
# (onnxruntime-<os>-<arch>-<version>/lib/...) or the npm package's tarball
# (package/bin/napi-v6/<os>/<arch>/...), as .tgz or .zip.

archive_format <- function(path) {
  magic <- readBin(path, "raw", n = 4L)
  if (identical(magic, as.raw(c(0x50, 0x4b, 0x03, 0x04)))) "zip"
  else if (length(magic) >= 2 && identical(magic[1:2], as.raw(c(0x1f, 0x8b)))) "tgz"
  else NA_character_
}

archive_error <- function(archive_name, what, parent = NULL) {
  mivela_stop(sprintf("%s %s. Download the archive again, or give one of the ONNX Runtime release archives or the onnxruntime-node package tarball.",
                      archive_name, what), "mivela_archive_error", parent)
}

# Runs an archive tool, turning its warnings (a truncated archive makes tar exit non-zero) into
# the archive error.
read_archive <- function(archive_name, expr) {
  tryCatch(expr, warning = function(w) archive_error(archive_name, "could not be read (is it complete?)", w),
           error = function(e) archive_error(archive_name, "could not be read (is it complete?)", e))
}

# R's own tar reader: the same on every system, and a damaged archive becomes an R error
# instead of tar's messages on the console.
archive_members <- function(path, format, archive_name) {
  read_archive(archive_name, if (format == "zip") utils::unzip(path, list = TRUE)$Name else utils::untar(path, list = TRUE, tar = "internal"))
}

# The members that may be this platform's library, in either layout.
library_members <- function(members, platform) {
  name_ok <- grepl(platform$pattern, basename(members))
  release <- grepl("^onnxruntime-[^/]+/lib/[^/]+$", members)
  npm <- startsWith(members, "package/bin/") &
    grepl(sprintf("^package/bin/napi-v[0-9]+/%s/%s/[^/]+$", platform$npm_os, platform$cpu), members)
  members[name_ok & (release | npm)]
}

# The members that state the archive's version: the release's VERSION_NUMBER, npm's package.json.
version_members <- function(members) {
  members[grepl("^onnxruntime-[^/]+/VERSION_NUMBER$", members) | members == "package/package.json"]
}

read_stated_version <- function(files) {
  for (file in files) {
    text <- paste(readLines(file, warn = FALSE), collapse = "\n")
    found <- if (basename(file) == "package.json") {
      regmatches(text, regexec('"version"[[:space:]]*:[[:space:]]*"([^"]+)"', text))[[1]][2]
    } else {
      trimws(text)
    }
    if (!is.na(found) && nzchar(found)) return(found)
  }
  NA_character_
}

# Extracts this platform's library from the archive into `exdir`. Returns the path of the
# extracted file (a regular file: the versioned names are symbolic links to it) and the version
# the archive states, NA when it states none.
extract_runtime <- function(path, archive_name, platform, exdir) {
  format <- archive_format(path)
  if (is.na(format)) archive_error(archive_name, "is neither a .tgz nor a .zip archive")
  members <- archive_members(path, format, archive_name)
  wanted <- library_members(members, platform)
  if (length(wanted) == 0) {
    archive_error(archive_name, sprintf("holds no ONNX Runtime library for %s-%s (no %s under onnxruntime-*/lib/ or package/bin/napi-v*/%s/%s/)",
                                        platform$os, platform$cpu, platform$file, platform$npm_os, platform$cpu))
  }
  extract <- c(wanted, version_members(members))
  read_archive(archive_name, if (format == "zip") {
    utils::unzip(path, files = extract, exdir = exdir, junkpaths = FALSE)
  } else {
    utils::untar(path, files = extract, exdir = exdir, tar = "internal")
  })
  extracted <- file.path(exdir, wanted)
  regular <- extracted[file.exists(extracted) & !dir.exists(extracted) & !nzchar(Sys.readlink(extracted))]
  if (length(regular) == 0) archive_error(archive_name, sprintf("holds only links where the %s library should be", platform$file))
  list(library = regular[[1]], version = read_stated_version(file.path(exdir, version_members(members))))
}
