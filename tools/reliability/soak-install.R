# make soak-install: install_onnx_runtime() stopped at random moments. Each trial replaces the
# library in a destination folder by another one (the real runtime, and the real runtime with
# bytes appended, which loads as well but is told apart by its checksum), in a child R process
# that gets SIGINT, SIGTERM or SIGKILL at a random moment of the install (drawn over the length
# of an install measured first), in turn. After each trial the invariant is checked:
#   - the library is the old one with its record entry, or the new one with its record entry
#     (never a mix, never a partial file), and the record names the archive it came from;
#   - nothing outside the destination changed (a sentinel folder beside it, the folder that holds
#     both, the user data and cache folders);
#   - no leftovers: none at all after an interrupt or an install that finished, and after SIGTERM
#     or SIGKILL only the private folder (and lock) of the process that was killed, which the next
#     install that gets that far removes.
# A last install, not stopped, must end with the new library and nothing else in the folder.
#
# Ends with "N passed, M failed": one per trial and one for the last install; each violation of
# the invariant is a finding, printed with the trial's signal and moment.
#
# Usage: Rscript tools/reliability/soak-install.R [trials]   (default 60)

suppressPackageStartupMessages(library(mivela))
args <- commandArgs(trailingOnly = TRUE)
trials <- if (length(args) >= 1) as.integer(args[[1]]) else 60L

real <- onnx_runtime_path()
if (is.na(real)) stop("ONNX Runtime is not installed: ", attr(real, "reason"))
platform <- mivela:::runtime_platform()

root <- normalizePath(tempfile("soak-install-"), mustWork = FALSE)
dir.create(root)
folders <- c(dest = "dest", outside = "outside", data = "data", cache = "cache", tmp = "tmp")
paths <- stats::setNames(file.path(root, folders), names(folders))
for (path in paths) dir.create(path)
writeLines("not the installer's", file.path(paths[["outside"]], "precious.txt"))
invisible(file.symlink(file.path(paths[["outside"]], "precious.txt"), file.path(paths[["outside"]], "link")))
target <- file.path(paths[["dest"]], platform$file)

# An archive in the release layout holding `library` (raw bytes), written with R's own tar.
release_archive <- function(library, name) {
  tree <- file.path(root, "tree", name)
  top <- sprintf("onnxruntime-%s-%s-1.30.0", platform$os, platform$release_arch)
  dir.create(file.path(tree, top, "lib"), recursive = TRUE)
  writeLines("1.30.0", file.path(tree, top, "VERSION_NUMBER"))
  writeBin(library, file.path(tree, top, "lib", platform$file))
  out <- file.path(root, paste0(name, ".tgz"))
  old <- setwd(tree)
  on.exit(setwd(old))
  utils::tar(out, top, compression = "gzip", compression_level = 1, tar = "internal")
  unlink(file.path(root, "tree"), recursive = TRUE)
  out
}

bytes <- readBin(real, "raw", file.size(real))
libraries <- list(a = bytes, b = c(bytes, as.raw(rep(0x5a, 4096))))
archives <- list(a = release_archive(libraries$a, "a"), b = release_archive(libraries$b, "b"))
digests <- vapply(libraries, function(library) digest::digest(library, algo = "sha256", serialize = FALSE), "")

# Every path under `dir` with what it is, so that any change shows.
tree_state <- function(dir) {
  found <- sort(list.files(dir, all.files = TRUE, no.. = TRUE, recursive = TRUE, include.dirs = TRUE))
  full <- file.path(dir, found)
  stats::setNames(ifelse(nzchar(Sys.readlink(full)), paste("->", Sys.readlink(full)),
                         ifelse(dir.exists(full), "dir", tools::md5sum(full))), found)
}
outside_state <- function() {
  list(root = sort(list.files(root, all.files = TRUE, no.. = TRUE)), outside = tree_state(paths[["outside"]]),
       data = tree_state(paths[["data"]]), cache = tree_state(paths[["cache"]]))
}

start_install <- function(archive) {
  callr::r_bg(function(dest, archive) {
    tryCatch({
      mivela::install_onnx_runtime(dest, source = archive, force = TRUE, quiet = TRUE)
      "finished"
    }, interrupt = function(condition) "interrupt", error = function(e) paste(class(e)[[1]], conditionMessage(e)))
  }, args = list(paths[["dest"]], archive), libpath = .libPaths(),
  env = c(callr::rcmd_safe_env(), ORT_DYLIB_PATH = "", R_USER_DATA_DIR = paths[["data"]],
          R_USER_CACHE_DIR = paths[["cache"]], TMPDIR = paths[["tmp"]]))
}

# Which library is in place ("a", "b"), judged with its record; NA with the reason when neither.
installed <- function() {
  if (!file.exists(target)) return(structure(NA_character_, reason = "no library"))
  digest <- digest::digest(target, algo = "sha256", file = TRUE)
  which <- names(digests)[digests == digest]
  if (length(which) == 0) return(structure(NA_character_, reason = "a library that is neither the old nor the new one"))
  entry <- mivela:::read_runtime_record(target)
  if (is.null(entry)) return(structure(NA_character_, reason = sprintf("library %s without a record entry for it", which)))
  if (!identical(unname(entry["Archive"]), basename(archives[[which]])) || !identical(unname(entry["LibrarySHA256"]), digest)) {
    return(structure(NA_character_, reason = sprintf("library %s with the record entry of another", which)))
  }
  which
}

leftovers <- function() list.files(paths[["dest"]], pattern = "^\\.", all.files = TRUE, no.. = TRUE)

passed <- 0
failed <- 0
finding <- function(text) {
  failed <<- failed + 1
  cat("  finding:", text, "\n")
}

# Four installs, not stopped (b, a, b, a), put library a in place; the longest of the last three says
# how long an install takes, from its process's start to its end.
durations <- vapply(c("b", "a", "b", "a"), function(which) {
  started <- Sys.time()
  process <- start_install(archives[[which]])
  process$wait(120000)
  if (!identical(process$get_result(), "finished") || !identical(as.vector(installed()), which)) stop("an install that was not stopped failed")
  as.numeric(difftime(Sys.time(), started, units = "secs"))
}, 0)
duration <- max(durations[-1])
outside_before <- outside_state()
cat(sprintf("soak-install: %d trials, stopped between 0 and %.1f s (the longest whole install) after they start\n", trials, duration))

set.seed(20241217)
signals <- c(INT = tools::SIGINT, TERM = tools::SIGTERM, KILL = tools::SIGKILL)
killed <- character()  # pids whose private folders may be left until an install removes them
outcomes <- list()
old <- "a"
for (trial in seq_len(trials)) {
  new <- if (old == "a") "b" else "a"
  signal <- names(signals)[[(trial - 1) %% 3 + 1]]
  moment <- stats::runif(1, 0, duration)
  process <- start_install(archives[[new]])
  Sys.sleep(moment)
  process$signal(signals[[signal]])
  process$wait(30000)
  if (process$is_alive()) {
    process$kill()
    finding(sprintf("trial %d (%s at %.2f s): the install did not end within 30 s", trial, signal, moment))
  }
  result <- tryCatch(process$get_result(), error = function(e) "ended")
  found <- failed
  now <- installed()
  if (is.na(now)) finding(sprintf("trial %d (%s at %.2f s): %s", trial, signal, moment, attr(now, "reason")))
  if (!identical(outside_state(), outside_before)) finding(sprintf("trial %d (%s at %.2f s): something outside the destination changed", trial, signal, moment))
  if (signal != "INT") killed <- c(killed, as.character(process$get_pid()))
  # The lock holds the name of its holder's private folder.
  left <- leftovers()
  lock <- file.path(paths[["dest"]], ".onnxruntime.lock")
  holder <- if (file.exists(lock)) paste(readLines(lock, warn = FALSE), collapse = "") else ""
  named <- ifelse(left == basename(lock), holder, left)
  unexplained <- left[!grepl(sprintf("-(%s)-[0-9a-f]+$", paste(killed, collapse = "|")), named) | length(killed) == 0]
  if (length(unexplained)) finding(sprintf("trial %d (%s at %.2f s): leftovers %s", trial, signal, moment, paste(unexplained, collapse = ", ")))
  if (identical(result, "finished") && length(left)) {
    finding(sprintf("trial %d (%s at %.2f s): an install that finished left %s", trial, signal, moment, paste(left, collapse = ", ")))
  }
  if (!result %in% c("finished", "interrupt", "ended")) finding(sprintf("trial %d (%s at %.2f s): %s", trial, signal, moment, result))
  if (failed == found) passed <- passed + 1
  outcomes[[trial]] <- c(signal = signal, result = result, library = if (is.na(now)) "?" else if (now == new) "new" else "old")
  if (!is.na(now)) old <- now
}

table_of <- do.call(rbind, outcomes)
cat("  outcomes (signal, what the install answered, which library was in place after):\n")
print(stats::ftable(table(signal = table_of[, "signal"], answer = table_of[, "result"], library = table_of[, "library"])))

# The last install, not stopped: the new library, and every leftover gone.
last <- if (old == "a") "b" else "a"
final <- start_install(archives[[last]])
final$wait(120000)
found <- failed
if (!identical(final$get_result(), "finished")) finding(sprintf("last install: %s", final$get_result()))
if (!identical(as.vector(installed()), last)) finding("last install: the new library is not in place")
if (length(leftovers())) finding(sprintf("last install: leftovers %s", paste(leftovers(), collapse = ", ")))
if (!identical(outside_state(), outside_before)) finding("last install: something outside the destination changed")
if (failed == found) passed <- passed + 1

unlink(root, recursive = TRUE)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(save = "no", status = if (failed > 0) 1 else 0)
