# The options of onnx_session() that tune the runtime beyond threads and memory: logging,
# configuration entries and spinning (which travel with a session), and profiling and the
# optimized model's file (which name paths and stay in the process that made the session).

log_levels <- c("verbose", "info", "warning", "error", "fatal")

log_level_option <- function(value) {
  if (is.null(value)) return(NA_character_)
  choice_option(value, "log_level", log_levels)
}

log_id_option <- function(value) {
  if (is.null(value)) return(NA_character_)
  if (!is.character(value) || length(value) != 1L || is.na(value) || !nzchar(value) ||
      nchar(enc2utf8(value), "bytes") > 256L) {
    option_stop("log_id", "NULL or one text of 1 to 256 bytes", value)
  }
  enc2utf8(value)
}

# Configuration entries: only the keys the runtime's configuration takes that name no path, each
# "0" or "1" (TRUE/FALSE and 0/1 are taken too).
config_option <- function(value) {
  keys <- call_native(.Call(mivela_config_keys))
  accepted <- paste("NULL or a named vector of \"0\"/\"1\" values with keys among", name_list(keys))
  if (is.null(value) || length(value) == 0L) return(stats::setNames(character(), character()))
  given <- names(value)
  if (is.list(value) || !is.atomic(value) || is.null(given) || anyNA(given) || anyNA(value) || anyDuplicated(given)) {
    option_stop("config", accepted, value)
  }
  texts <- if (is.logical(value)) ifelse(value, "1", "0") else as.character(value)
  if (!all(texts %in% c("0", "1"))) option_stop("config", accepted, value)
  unknown <- setdiff(given, keys)
  if (length(unknown)) {
    mivela_stop(sprintf("Option config has key(s) %s, which onnx_session() does not set; its keys are %s%s.",
                        name_list(unknown), name_list(keys),
                        if (any(grepl("path|folder", unknown))) " (the external data folder is the `external_data` option)" else ""),
                "mivela_option_error")
  }
  stats::setNames(texts, enc2utf8(given))
}

# FALSE, TRUE (a new temporary folder) or a prefix whose folder exists: the path prefix of the
# profile file, or NULL.
profile_option <- function(value) {
  accepted <- "TRUE, FALSE or a path prefix in an existing folder"
  if (isFALSE(value)) return(NULL)
  prefix <- if (isTRUE(value)) {
    folder <- tempfile("profile-")
    dir.create(folder)
    enc2utf8(file.path(normalizePath(folder), "mivela"))
  } else {
    prefix_path_option(value, "profile", accepted)
  }
  probe_profile_prefix(prefix)
  prefix
}

# The runtime makes its profile file, `<prefix>_<date>_<time>.json`, as the session is made, and
# says nothing when it cannot (model_profile() would find no file): a file of a name as long is
# made there now, and removed.
probe_profile_prefix <- function(prefix) {
  for (attempt in 1:8) {
    stamp <- substr(paste0("mivela-", basename(tempfile("")), strrep("0", 19)), 1L, 19L)
    probe <- paste0(prefix, "_", stamp, ".json")
    if (!path_taken(probe)) break
  }
  if (path_taken(probe)) return(invisible())  # never overwritten, nor removed
  write_file_checked(probe, charToRaw("[]"), fail = function(path, cause, parent) {
    write_error("the profile to", paste0(prefix, "_<date>_<time>.json"), cause, parent)
  })
  unlink(probe)
}

# NULL, or an .onnx file in an existing folder.
save_optimized_option <- function(value) {
  if (is.null(value)) return(NULL)
  accepted <- "NULL or the path of an .onnx file in an existing folder"
  if (!is.character(value) || length(value) != 1L || is.na(value) || !grepl("\\.onnx$", value, ignore.case = TRUE)) {
    option_stop("save_optimized", accepted, value)
  }
  prefix_path_option(value, "save_optimized", accepted)
}

prefix_path_option <- function(value, name, accepted) {
  if (!is.character(value) || length(value) != 1L || is.na(value) || !nzchar(basename(value)) ||
      !dir.exists(dirname(value)) || dir.exists(value)) {
    option_stop(name, accepted, value)
  }
  enc2utf8(file.path(normalizePath(dirname(value)), basename(value)))
}
