# The installer's own files beside what it installs: a private folder per install (named for the
# machine and process that own it), the lock held while a library and its record are swapped, and
# the removal of what killed installs left behind. A killed R process cannot clean up, so the next
# install does: it removes the leftovers of its own kind that are older than itself and whose
# owner is no longer running.

private_prefix <- ".onnxruntime"
lock_name <- ".onnxruntime.lock"

# A short tag of this machine, so that folders on a shared disk are judged only by their machine.
host_tag <- function() substr(digest::digest(Sys.info()[["nodename"]], algo = "md5", serialize = FALSE), 1L, 8L)

# A new name for a private file or folder of this process in `dir`: <prefix>-<host>-<pid>-<random>.
private_path <- function(dir, prefix = private_prefix) {
  file.path(dir, sprintf("%s-%s-%d-%s", prefix, host_tag(), Sys.getpid(), basename(tempfile(""))))
}

# Creates the fresh private folder of this install in `dir`; NULL when the folder cannot be written.
private_folder <- function(dir) {
  work <- private_path(dir)
  if (!isTRUE(suppressWarnings(dir.create(work, mode = "0700")))) return(NULL)
  work
}

# Whether the process `pid` of this machine still runs: TRUE, FALSE, or NA when it cannot be told.
process_running <- function(pid) {
  if (pid == Sys.getpid()) return(FALSE)  # a name of ours from before is no install in progress
  if (dir.exists("/proc/self")) {
    stat <- tryCatch(readLines(file.path("/proc", pid, "stat"), warn = FALSE)[1L], error = function(e) NA, warning = function(w) NA)
    # A zombie has ended; only its parent has not noticed yet.
    return(!is.na(stat) && !grepl(") [ZX] ", stat))
  }
  if (.Platform$OS.type == "unix") return(isTRUE(tools::pskill(pid, 0L)))
  NA
}

# Whether the install that owns the private file or folder named `name` is still running.
owner_running <- function(name) {
  fields <- regmatches(name, regexec("-([0-9a-f]{8})-([0-9]+)-[0-9A-Za-z]+$", name))[[1L]]
  if (length(fields) != 3L) return(NA)
  if (fields[[2L]] != host_tag()) return(NA)
  process_running(as.numeric(fields[[3L]]))
}

# Removes from `dir` the leftovers of installs that were killed: private files or folders named
# with `prefix`, older than `started` (the running install's start), whose owner no longer runs.
# When that cannot be told (another machine, or no way to ask the system), a day without change
# counts as abandoned; names of the form earlier versions used carry no owner, and a quarter of
# an hour decides (their installs gave up after five minutes). Returns the paths removed.
remove_leftovers <- function(dir, started, prefix = private_prefix) {
  pattern <- sprintf("^%s-", gsub(".", "\\.", prefix, fixed = TRUE))
  names <- list.files(dir, pattern = pattern, all.files = TRUE, no.. = TRUE)
  if (prefix == private_prefix) names <- c(names, list.files(dir, pattern = "^\\.mivela-probe-", all.files = TRUE))
  paths <- file.path(dir, names)
  changed <- file.mtime(paths)
  stale <- vapply(seq_along(paths), function(i) {
    if (is.na(changed[[i]]) || changed[[i]] >= started) return(FALSE)
    running <- owner_running(names[[i]])
    if (!is.na(running)) return(!running)
    limit <- if (grepl("-[0-9a-f]{8}-[0-9]+-", names[[i]])) 24 * 60 else 15
    difftime(started, changed[[i]], units = "mins") > limit
  }, NA)
  gone <- paths[stale]
  unlink(gone, recursive = TRUE, force = TRUE)
  gone[!file.exists(gone)]
}

leftover_report <- function(removed) {
  sprintf("Removed %s left by an install that was stopped: %s.",
          if (length(removed) == 1L) "a file" else paste(length(removed), "files"), paste(removed, collapse = ", "))
}

# Takes the lock of `dir` for swapping the library and its record, waiting up to `wait` seconds
# for another install to finish its swap. The lock is a hard link to a file in the private folder
# `work` that holds the folder's name, so it is created whole and atomically, and tells who holds
# it. A lock whose holder no longer runs is taken over. Returns the lock's path, or NULL where the
# file system has no hard links (then the swap goes ahead unlocked).
lock_destination <- function(dir, work, wait = 60) {
  owner <- file.path(work, "owner")
  write_file_checked(owner, charToRaw(basename(work)))
  lock <- file.path(dir, lock_name)
  deadline <- Sys.time() + wait
  failures <- 0L
  repeat {
    if (isTRUE(suppressWarnings(file.link(owner, lock)))) return(lock)
    holder <- lock_holder(lock)
    if (is.na(holder)) {
      failures <- failures + 1L
      if (failures >= 3L) return(NULL)
      next
    }
    if (!dir.exists(file.path(dir, holder)) || isFALSE(owner_running(holder))) {
      unlink(lock)
      next
    }
    if (Sys.time() > deadline) {
      mivela_stop(sprintf("Another install into %s (%s) has held its lock for %d seconds; try again when it has finished, or remove %s if no install is running.",
                          dir, holder, wait, lock), "mivela_destination_error")
    }
    Sys.sleep(0.05)
  }
}

# The private folder named in the lock file; NA when it cannot be read (yet).
lock_holder <- function(lock) {
  tryCatch(readLines(lock, warn = FALSE)[1L], error = function(e) NA_character_, warning = function(w) NA_character_)
}

unlock_destination <- function(lock, work) {
  if (is.null(lock)) return(invisible())
  holder <- lock_holder(lock)
  if (identical(holder, basename(work))) unlink(lock)
  invisible()
}
