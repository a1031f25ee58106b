# The npm package's tarball: from the user cache when it is there and still matches its checksum,
# else from `npm pack` (checked, then kept in the cache). Always returns a checked archive.

npm_name <- function(version) sprintf("onnxruntime-node-%s.tgz", version)
npm_version <- function(name) sub("^onnxruntime-node-(.+)\\.tgz$", "\\1", name)

# A full version names one tarball; npm resolves a partial one ("1.30") to its newest release.
full_version <- function(version) grepl("^[0-9]+\\.[0-9]+\\.[0-9]+$", version)

# Returns the archive's path and name, the checksums it was checked against and the version it is.
npm_archive <- function(version, sha256, sha512, work, quiet) {
  cache_dir <- tools::R_user_dir("mivela", "cache")
  if (full_version(version)) {
    cached <- cached_npm_archive(cache_dir, npm_name(version), expected_checksums(npm_name(version), sha256, sha512), quiet)
    if (!is.null(cached)) return(cached)
  }
  npm <- Sys.which("npm")
  if (!nzchar(npm)) {
    mivela_stop(paste0("npm is not on the PATH, so source = \"npm\" cannot fetch onnxruntime-node. ",
                       "Install npm, or use the release archive: install_onnx_runtime()."), "mivela_npm_error")
  }
  if (!quiet) message(sprintf("Fetching onnxruntime-node@%s with npm (about 110 MB, kept in %s).", version, cache_dir))
  packing <- file.path(work, "npm")
  dir.create(packing)
  # A private npm cache keeps a second copy of the tarball out of the user's npm cache.
  output <- run_child(npm, c("pack", shQuote(paste0("onnxruntime-node@", version)), "--ignore-scripts", "--loglevel=error",
                             "--no-audit", "--no-fund", "--cache", shQuote(file.path(packing, "npm-cache"))),
                      packing, 3600)
  packed <- list.files(packing, pattern = "^onnxruntime-node-.+\\.tgz$", full.names = TRUE)
  if (!identical(attr(output, "status"), 0L) || length(packed) != 1L) {
    mivela_stop(sprintf("npm pack onnxruntime-node@%s failed%s:\n%s\nCheck the network connection and the version.",
                        version, if (is.na(attr(output, "status"))) " (it did not finish within an hour)" else "",
                        paste(utils::tail(output, 20L), collapse = "\n")), "mivela_download_error")
  }
  name <- basename(packed)
  expected <- expected_checksums(name, sha256, sha512)
  verify_archive(packed, name, expected)
  dir.create(cache_dir, recursive = TRUE, showWarnings = FALSE)
  cached <- file.path(cache_dir, name)
  list(path = if (place_file(packed, cached)) cached else packed, name = name, expected = expected,
       version = npm_version(name))
}

cached_npm_archive <- function(cache_dir, name, expected, quiet) {
  cached <- file.path(cache_dir, name)
  if (!file.exists(cached)) return(NULL)
  valid <- tryCatch({
    verify_archive(cached, name, expected)
    TRUE
  }, mivela_checksum_error = function(e) FALSE)
  if (!valid) {
    if (!quiet) message(cached, " does not match its checksum; fetching it again.")
    unlink(cached)
    return(NULL)
  }
  if (!quiet) message("Using ", cached, ".")
  list(path = cached, name = name, expected = expected, version = npm_version(name))
}

# Copies `from` to `to` through a private file beside `to`, so `to` is never seen half written;
# a copy left by a killed install is removed by the next one.
place_file <- function(from, to) {
  remove_leftovers(dirname(to), Sys.time() - 1, prefix = ".mivela")
  temp <- private_path(dirname(to), ".mivela")
  on.exit(unlink(temp))
  isTRUE(suppressWarnings(file.copy(from, temp))) && file.rename(temp, to)
}
