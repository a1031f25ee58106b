# What install_onnx_runtime()'s `source` names: the official release archive (its URL from a
# template), the npm package, a URL, or an archive file, checked before anything is fetched.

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

# Whether `value` is one usable text: R's file functions refuse strings marked "bytes", so such a
# path is refused here, with the package's own error.
is_text <- function(value) {
  is.character(value) && length(value) == 1L && !is.na(value) && nzchar(value) && !identical(Encoding(value), "bytes")
}

# The local path a file:// URL names.
file_url_path <- function(url) {
  path <- utils::URLdecode(sub("^file://(localhost)?", "", url, ignore.case = TRUE))
  # file:///C:/x on Windows
  if (grepl("^/[A-Za-z]:", path)) substring(path, 2L) else path
}

# Refuses a local archive that is missing, a folder, or not a regular file: opening a FIFO
# blocks until something writes to it, and a device never ends. Neither has a size, nor does an
# empty file, which cannot be an archive either.
check_local_archive <- function(path, shown = path) {
  problem <- if (!file.exists(path)) {
    "There is no archive file at '%s'."
  } else if (dir.exists(path)) {
    "'%s' is a folder, not an archive file."
  } else if (!isTRUE(file.size(path) > 0)) {
    "'%s' is empty, or not a regular file (such as a FIFO or a device), so it is not an archive."
  }
  if (is.null(problem)) return(invisible(path))
  mivela_stop(paste(sprintf(problem, shown), "Give the path of a downloaded ONNX Runtime archive, a URL, \"npm\", or NULL."),
              "mivela_source_error")
}

# What `source` names: kind ("release", "npm", "url" or "file"), location (URL, "npm" or the
# normalized path), the archive's file name, for URLs the scheme, and for local files (file://
# URLs too) the path to read.
runtime_source <- function(source, version, platform) {
  as_url <- function(kind, url) {
    scheme <- tolower(sub("://.*$", "", url))
    if (!scheme %in% c("https", "http", "file")) {
      mivela_stop(sprintf("Cannot download '%s': only https://, http:// and file:// URLs are supported.", url),
                  "mivela_source_error")
    }
    origin <- list(kind = kind, location = url, name = url_file_name(url), scheme = scheme)
    # Read in place, as a local file, once the install gets that far.
    if (scheme == "file") origin$path <- file_url_path(url)
    origin
  }
  if (is.null(source)) return(as_url("release", release_url(version, platform)))
  if (!is_text(source)) {
    mivela_stop("`source` must be NULL, \"npm\", a URL or the path of an archive file, as one text (not marked \"bytes\").",
                "mivela_source_error")
  }
  if (identical(source, "npm")) return(list(kind = "npm", location = "npm", name = npm_name(version)))
  if (grepl("^[A-Za-z][A-Za-z0-9+.-]*://", source)) return(as_url("url", source))
  path <- normalizePath(check_local_archive(path.expand(source), source))
  list(kind = "file", location = path, name = basename(path), path = path)
}

# How a record entry says where its library came from, for messages.
origin_text <- function(entry) {
  field <- function(name) entry_field(entry, name)
  switch(if (is.na(field("Kind"))) "" else field("Kind"),
    npm = sprintf("the npm package onnxruntime-node@%s", field("Version")),
    release = , url = , file = field("Source"),
    if (is.na(field("Archive"))) "an earlier install" else field("Archive"))
}
