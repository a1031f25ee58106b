# Checksums of runtime archives: the values this package pins, the ones users give, and the check
# made before anything is extracted.

# Archives whose checksum is known here, by file name. The npm value is the registry's own
# integrity record of the tarball, in its "sha512-<base64>" form.
pinned_checksums <- data.frame(
  archive = "onnxruntime-node-1.30.0.tgz",
  algorithm = "sha512",
  value = "sha512-twhs1C2C/BFkz1yc5OY0KIU2GUq6DURO7hD4bx5Q2Qy3nAMJwRXW8xU3NVczE29VA9lolLOYepoD8fjTGOfIqw==",
  stringsAsFactors = FALSE
)

digest_bytes <- c(sha256 = 32L, sha512 = 64L)

# Decodes standard base64 into lower-case hex; NA when `text` is not base64.
base64_to_hex <- function(text) {
  alphabet <- c(LETTERS, letters, 0:9, "+", "/")
  if (!grepl("^[A-Za-z0-9+/]*={0,2}$", text) || nchar(text) %% 4 != 0) return(NA_character_)
  values <- match(strsplit(sub("=+$", "", text), "")[[1]], alphabet) - 1L
  bits <- unlist(lapply(values, function(value) bitwAnd(bitwShiftR(value, 5:0), 1L)))
  bits <- bits[seq_len(length(bits) %/% 8L * 8L)]
  if (length(bits) == 0) return("")
  bytes <- colSums(matrix(bits, nrow = 8L) * 2^(7:0))
  paste(sprintf("%02x", as.integer(bytes)), collapse = "")
}

# A checksum as lower-case hex, from hex digits (as sha256sum prints them) or from the
# "<algorithm>-<base64>" form npm uses. Refuses anything that is not a digest of that algorithm.
checksum_hex <- function(value, algorithm) {
  bad <- function() {
    mivela_stop(sprintf("'%s' is not a %s checksum: give %d hex digits, or '%s-' followed by base64.",
                        value, algorithm, 2L * digest_bytes[[algorithm]], algorithm),
                "mivela_checksum_error")
  }
  if (!is.character(value) || length(value) != 1 || is.na(value)) bad()
  prefix <- paste0(algorithm, "-")
  hex <- if (startsWith(value, prefix)) base64_to_hex(substring(value, nchar(prefix) + 1L)) else tolower(value)
  if (is.na(hex) || !grepl(sprintf("^[0-9a-f]{%d}$", 2L * digest_bytes[[algorithm]]), hex)) bad()
  hex
}

# What an archive must match: the user's values when given, else the pinned ones for its file
# name. A named character vector of hex digests by algorithm, empty when nothing is known.
expected_checksums <- function(archive_name, sha256 = NULL, sha512 = NULL) {
  given <- c(sha256 = if (!is.null(sha256)) checksum_hex(sha256, "sha256"),
             sha512 = if (!is.null(sha512)) checksum_hex(sha512, "sha512"))
  if (length(given) > 0) return(given)
  pinned <- pinned_checksums[pinned_checksums$archive == archive_name, ]
  values <- vapply(seq_len(nrow(pinned)), function(i) checksum_hex(pinned$value[[i]], pinned$algorithm[[i]]), "")
  names(values) <- pinned$algorithm
  values
}

file_digest <- function(path, algorithm) digest::digest(path, algo = algorithm, file = TRUE, serialize = FALSE)

# Checks the archive at `path` against `expected` (from expected_checksums()); a mismatch is an
# error that says both values.
verify_archive <- function(path, archive_name, expected) {
  for (algorithm in names(expected)) {
    actual <- file_digest(path, algorithm)
    if (!identical(actual, expected[[algorithm]])) {
      mivela_stop(sprintf(paste0(
        "%s does not match its %s checksum, so it was not installed (a damaged or changed ",
        "download?).\n  expected: %s\n  actual:   %s\nDownload it again, or check the checksum ",
        "you gave."), archive_name, algorithm, expected[[algorithm]], actual), "mivela_checksum_error")
    }
  }
  invisible()
}
