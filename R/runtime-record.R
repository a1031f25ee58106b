# The record install_onnx_runtime() keeps beside a library (its file name followed by ".dcf"):
# version, origin, and the library's size, modification time and SHA-256, by which an intact
# library is told from a changed or damaged one.
#
# The library and its record are two files, and no rename swaps two files at once. So the
# record may hold more than one entry, and an entry counts only for the library it describes:
# an install first adds the new library's entry before the old one, then renames the new library
# into place, then drops the old entry. Whenever it stops, the record describes the library
# that is there, old or new.

record_path <- function(library) paste0(library, ".dcf")

record_time <- function(time) sprintf("%.3f", as.numeric(time))

# The record's entries for `library`: a character matrix with one row per entry, NULL when there
# is no record (or it cannot be read).
record_entries <- function(library) {
  entries <- tryCatch(read.dcf(record_path(library)), error = function(e) NULL, warning = function(w) NULL)
  if (is.null(entries) || nrow(entries) == 0L || !"Size" %in% colnames(entries)) NULL else entries
}

# How the library at `library` stands against its record: "matches" (with `entry`, the entry
# describing it), "changed" (it has a record, but no entry describes it; with `entries`) or
# "unrecorded". Size and modification time decide; the SHA-256 is computed only when the size
# agrees but the time does not. Records written before times were kept are judged by size.
record_status <- function(library) {
  entries <- record_entries(library)
  if (is.null(entries)) return(list(status = "unrecorded"))
  info <- file.info(library)
  if (is.na(info$size) || isTRUE(info$isdir)) return(list(status = "changed", entries = entries))
  size <- format(info$size, scientific = FALSE)
  digest <- NULL
  for (i in seq_len(nrow(entries))) {
    entry <- entries[i, ]
    if (!identical(unname(entry["Size"]), size)) next
    time <- if ("MTime" %in% names(entry)) suppressWarnings(as.numeric(entry[["MTime"]])) else NA
    if (is.na(time) || abs(time - as.numeric(info$mtime)) < 0.01) return(list(status = "matches", entry = entry))
    if (is.null(digest)) digest <- file_digest(library, "sha256")
    if (identical(unname(entry["LibrarySHA256"]), digest)) return(list(status = "matches", entry = entry))
  }
  list(status = "changed", entries = entries)
}

# The entry of the record that describes `library`, as a named character vector; NULL when there
# is none.
read_runtime_record <- function(library) {
  found <- record_status(library)
  if (identical(found$status, "matches")) found$entry else NULL
}

# A field of a record entry; NA when the entry lacks it (write.dcf() leaves NA fields out).
entry_field <- function(entry, name) if (name %in% names(entry) && !is.na(entry[[name]])) entry[[name]] else NA_character_

# Writes the record entries (rows of a character matrix) into the new file `path`.
write_record <- function(path, entries) {
  text <- utils::capture.output(write.dcf(entries, file = stdout(), width = 10000))
  write_file_checked(path, charToRaw(paste0(paste(text, collapse = "\n"), "\n")))
}

# One record entry for the library at `library`, from the fields the install knows.
record_entry <- function(library, fields) {
  c(fields, LibrarySHA256 = file_digest(library, "sha256"), Size = format(file.size(library), scientific = FALSE),
    MTime = record_time(file.mtime(library)),
    Installed = format(Sys.time(), "%Y-%m-%d %H:%M:%S UTC", tz = "UTC"))
}

# Combines entries whose fields may differ into one matrix; a field an entry lacks is NA, which
# write.dcf() leaves out.
entry_rows <- function(...) {
  entries <- list(...)
  entries <- entries[!vapply(entries, is.null, NA)]
  fields <- unique(unlist(lapply(entries, names)))
  do.call(rbind, lapply(entries, function(entry) {
    row <- stats::setNames(rep(NA_character_, length(fields)), fields)
    row[names(entry)] <- entry
    row
  }))
}

# Renames `from` to `to`; NULL when that worked, else why not (the warning R gave).
rename_problem <- function(from, to) {
  problem <- NULL
  done <- withCallingHandlers(file.rename(from, to), warning = function(w) {
    problem <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  })
  if (isTRUE(done)) NULL else if (is.null(problem)) "the rename failed" else problem
}

# Puts the checked library `staged` (in the private folder `work`) in place at `target` with its
# record `entry`, under the destination's lock. On any failure the library and record that were
# there stay as they were.
commit_runtime <- function(staged, target, entry, work) {
  lock <- lock_destination(dirname(target), work)
  on.exit(unlock_destination(lock, work))
  record <- record_path(target)
  # The record as it was, to put back should the library fail to move: a hard link keeps it
  # without writing anything.
  previous <- NULL
  if (file.exists(record)) {
    previous <- file.path(work, "previous.dcf")
    if (!isTRUE(suppressWarnings(file.link(record, previous))) && !isTRUE(suppressWarnings(file.copy(record, previous)))) {
      mivela_stop(sprintf("Cannot keep a copy of the record %s while replacing it; nothing was replaced.", record),
                  "mivela_destination_error")
    }
  }
  old <- if (file.exists(target)) read_runtime_record(target)
  both <- file.path(work, "both.dcf")
  write_record(both, entry_rows(entry, old))
  problem <- rename_problem(both, record)
  if (!is.null(problem)) {
    mivela_stop(sprintf("Cannot write the record %s (%s); nothing was replaced.", record, problem), "mivela_destination_error")
  }
  problem <- rename_problem(staged, target)
  if (!is.null(problem)) {
    if (is.null(previous)) unlink(record) else rename_problem(previous, record)
    mivela_stop(sprintf("Cannot replace %s (%s); the library there was kept.%s", target, problem,
                        if (.Platform$OS.type == "windows") " Close the programs using it (R sessions too) and try again." else ""),
                "mivela_destination_error")
  }
  # Only the new entry from here on; should this fail, the two-entry record is still right.
  only <- file.path(work, "record.dcf")
  tryCatch({
    write_record(only, entry_rows(entry))
    rename_problem(only, record)
  }, mivela_error = function(e) NULL)
  invisible(target)
}
