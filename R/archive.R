# Taking the runtime's shared library out of an archive: an official release archive
# (onnxruntime-<os>-<arch>-<version>/lib/...) or the npm package's tarball
# (package/bin/napi-v6/<os>/<arch>/...), as .tgz or .zip.
#
# A checksum says who made an archive, not that it is harmless. So the whole listing (type, size
# and link target of every member) is read and judged before anything is written: links that
# lead out of the archive's folder, hard links to anything but an earlier member, devices,
# FIFOs, absolute and ".." names, and members too large to be a runtime library are refused,
# naming the member. Then only the library is copied out, as a regular file, into a fresh folder
# of the installer's own; no link is ever created, so none can be followed.

# A runtime library is tens of MB (a GPU build a few hundred); the npm tarball unpacks to 300 MB.
archive_limits <- list(member = 1073741824, total = 4294967296, members = 100000, text = 65536)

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

archive_refusal <- function(archive_name, what) {
  mivela_stop(sprintf(paste0(
    "%s was refused, and nothing was unpacked from it: %s. Use an ONNX Runtime release archive ",
    "or the onnxruntime-node package tarball as published."), archive_name, what), "mivela_archive_error")
}

# Runs `expr`, which reads the archive: the refusals it raises pass as they are, any other failure
# (a damaged or truncated archive) becomes the archive error, with the reader's own words.
read_archive <- function(archive_name, expr) {
  unreadable <- function(e) archive_error(archive_name, sprintf("could not be read: %s. Is it complete?", conditionMessage(e)), e)
  # One handler for both: a mivela_error handler beside an error handler in the same tryCatch()
  # would hand what it re-raises to the other.
  tryCatch(expr, error = function(e) if (inherits(e, "mivela_error")) stop(e) else unreadable(e), warning = unreadable)
}

# A name's bytes as text; bytes that are not UTF-8 are shown as <xx>, so such names can be
# compared and printed but never match a name the installer needs.
display_text <- function(bytes) {
  text <- rawToChar(bytes)
  Encoding(text) <- "UTF-8"
  if (validUTF8(text)) text else iconv(text, "UTF-8", "UTF-8", sub = "byte")
}

member_refusal <- function(archive_name, member, what) {
  archive_refusal(archive_name, sprintf("member %s %s", quote_name(member$name), what))
}

# The components of a path inside the archive, without "." and empty ones; NULL for an absolute
# path. Backslashes count as separators: zip archives made on Windows use them.
name_parts <- function(name) {
  if (grepl("^([/\\\\]|[A-Za-z]:)", name)) return(NULL)
  parts <- strsplit(name, "[/\\\\]")[[1L]]
  parts[nzchar(parts) & parts != "."]
}

# The components of a member's name (name_parts()); NA for one with "..".
member_parts <- function(name) {
  parts <- name_parts(name)
  if (any(parts == "..")) NA else parts
}

member_key <- function(parts) paste(parts, collapse = "/")

# The value kept under `key` in the environment `table`; the archive's folder itself ("") is
# never kept.
lookup <- function(table, key) if (nzchar(key)) table[[key]]

special_types <- c(chardev = "a character device", blockdev = "a block device", fifo = "a FIFO",
                   socket = "a socket", sparse = "stored as a sparse file", encrypted = "encrypted")

# The check each member's header must pass as soon as it is read, so that a hostile archive is
# refused before the rest of it is even decompressed. Returns the function the readers call.
member_screen <- function(archive_name) {
  seen <- new.env(hash = TRUE, parent = emptyenv())
  count <- 0L
  total <- 0
  refuse <- function(member, what) member_refusal(archive_name, member, what)
  function(member) {
    count <<- count + 1L
    total <<- total + member$size
    if (count > archive_limits$members) archive_refusal(archive_name, sprintf("it holds more than %s members", format(archive_limits$members, big.mark = ",")))
    if (member$size > archive_limits$member) {
      refuse(member, sprintf("is %s bytes, more than an ONNX Runtime library can be (the limit is %s)",
                             format(member$size, big.mark = ",", scientific = FALSE),
                             format(archive_limits$member, big.mark = ",", scientific = FALSE)))
    }
    if (total > archive_limits$total) archive_refusal(archive_name, sprintf("it unpacks to more than %s bytes", format(archive_limits$total, big.mark = ",", scientific = FALSE)))
    if (member$type %in% names(special_types)) refuse(member, paste("is", special_types[[member$type]]))
    if (!member$type %in% c("file", "dir", "symlink", "hardlink")) refuse(member, sprintf("is of %s, which mivela does not unpack", member$type))
    parts <- member_parts(member$name)
    if (is.null(parts)) refuse(member, "has an absolute path")
    if (anyNA(parts)) refuse(member, "reaches out of the archive's folder with '..'")
    if (member$type %in% c("symlink", "hardlink") && is.null(member_parts(member$link))) {
      refuse(member, sprintf("is a %s to %s, outside the archive's folder", if (member$type == "symlink") "link" else "hard link",
                             quote_name(member$link)))
    }
    key <- member_key(parts)
    if (!nzchar(key)) {
      if (member$type != "dir") refuse(member, "stands for the archive's folder itself")
      return(invisible())
    }
    # Folders may be listed again by archives that were appended to; nothing else may.
    if (!is.null(seen[[key]]) && !(member$type == "dir" && seen[[key]] == "dir")) refuse(member, "appears twice")
    seen[[key]] <- member$type
    invisible()
  }
}

# Where a path inside the archive leads once the archive's own symbolic links are followed: its
# components, NULL when it leaves the archive's folder, NA when the links go round in circles.
# `links` maps member names to link targets.
resolve_path <- function(parts, links, depth = 0L) {
  resolved <- character()
  for (part in parts) {
    if (part == "..") {
      if (length(resolved) == 0L) return(NULL)
      resolved <- resolved[-length(resolved)]
      next
    }
    resolved <- c(resolved, part)
    target <- lookup(links, member_key(resolved))
    if (is.null(target)) next
    if (depth >= 32L) return(NA)
    target_parts <- name_parts(target)
    if (is.null(target_parts)) return(NULL)
    resolved <- resolve_path(c(resolved[-length(resolved)], target_parts), links, depth + 1L)
    if (is.null(resolved) || anyNA(resolved)) return(resolved)
  }
  resolved
}

# Judges the links of a complete listing: every symbolic link, followed through the others, and
# every member's folder must stay inside the archive's folder; a hard link must name an earlier
# member. Returns the members by name, and the links, for finding the library.
check_links <- function(members, archive_name) {
  links <- new.env(hash = TRUE, parent = emptyenv())
  by_name <- new.env(hash = TRUE, parent = emptyenv())
  for (member in members) {
    if (member$type == "symlink") links[[member_key(member_parts(member$name))]] <- member$link
  }
  refuse <- function(member, what) member_refusal(archive_name, member, what)
  for (member in members) {
    parts <- member_parts(member$name)
    if (member$type == "symlink") {
      resolved <- resolve_path(parts, links)
      if (is.null(resolved)) refuse(member, sprintf("is a link to %s, which leads out of the archive's folder", quote_name(member$link)))
      if (anyNA(resolved)) refuse(member, sprintf("is a link to %s, in a chain of links that does not end", quote_name(member$link)))
    } else if (length(parts) > 1L) {
      folder <- resolve_path(parts[-length(parts)], links)
      if (is.null(folder) || anyNA(folder)) refuse(member, "lies behind a link that leads out of the archive's folder")
    }
    if (member$type == "hardlink") {
      target <- member_parts(member$link)
      if (anyNA(target) || is.null(lookup(by_name, member_key(target)))) {
        refuse(member, sprintf("is a hard link to %s, which is not an earlier member of the archive", quote_name(member$link)))
      }
    }
    if (length(parts)) by_name[[member_key(parts)]] <- member
  }
  list(by_name = by_name, links = links)
}

# The regular file member that the member named `name` is, or leads to through links; NULL when
# it leads to something else.
regular_member <- function(name, tree) {
  resolved <- resolve_path(member_parts(name), tree$links)
  if (is.null(resolved) || anyNA(resolved)) return(NULL)
  member <- lookup(tree$by_name, member_key(resolved))
  if (!is.null(member) && member$type == "hardlink") member <- lookup(tree$by_name, member_key(member_parts(member$link)))
  if (!is.null(member) && member$type == "file") member else NULL
}

# The members that may be this platform's library, in either layout.
library_members <- function(members, platform) {
  name_ok <- grepl(platform$pattern, basename(members))
  release <- grepl("^onnxruntime-[^/]+/lib/[^/]+$", members)
  npm <- startsWith(members, "package/bin/") &
    grepl(sprintf("^package/bin/napi-v[0-9]+/%s/%s/[^/]+$", platform$npm_os, platform$cpu), members)
  members[name_ok & (release | npm)]
}

# Whether a member states the archive's version: the release's VERSION_NUMBER, npm's package.json.
is_version_member <- function(name) {
  grepl("^(\\./)?onnxruntime-[^/]+/VERSION_NUMBER$", name) || name %in% c("package/package.json", "./package/package.json")
}

stated_version <- function(kept) {
  for (name in names(kept)) {
    text <- tryCatch(display_text(kept[[name]]), error = function(e) "")
    found <- if (basename(name) == "package.json") {
      regmatches(text, regexec('"version"[[:space:]]*:[[:space:]]*"([^"]+)"', text))[[1]][2]
    } else {
      trimws(text)
    }
    if (!is.na(found) && grepl("^[0-9]+(\\.[0-9]+)*([-+][0-9A-Za-z.-]+)?$", found)) return(found)
  }
  NA_character_
}

# The archive's listing, judged member by member as it is read (see member_screen()), with the
# small files that state its version read into memory. `enough`: stop as soon as the version is
# known (for a quick look that unpacks nothing).
archive_listing <- function(path, archive_name, enough = FALSE) {
  format <- archive_format(path)
  if (is.na(format)) archive_error(archive_name, "is neither a .tgz nor a .zip archive")
  keep <- function(member) member$type == "file" && member$size <= archive_limits$text && is_version_member(member$name)
  read_archive(archive_name, {
    listing <- if (format == "zip") {
      zip_listing(path, member_screen(archive_name), keep)
    } else {
      tar_listing(path, member_screen(archive_name), keep, enough)
    }
  })
  listing$format <- format
  listing$version <- stated_version(listing$kept)
  listing
}

# Takes this platform's library out of the archive at `path` into the file `to`, after the whole
# listing passed and `accept(version)` (with the version the archive states, NA when none)
# returned. Returns what `accept` returned.
extract_runtime <- function(path, archive_name, platform, to, accept) {
  listing <- archive_listing(path, archive_name)
  tree <- check_links(listing$members, archive_name)
  names <- vapply(listing$members, function(member) member_key(member_parts(member$name)), "")
  candidates <- library_members(names, platform)
  if (length(candidates) == 0) {
    archive_error(archive_name, sprintf("holds no ONNX Runtime library for %s-%s (no %s under onnxruntime-*/lib/ or package/bin/napi-v*/%s/%s/)",
                                        platform$os, platform$cpu, platform$file, platform$npm_os, platform$cpu))
  }
  # The versioned names are links to one file in the release archives.
  found <- Filter(Negate(is.null), lapply(candidates, regular_member, tree = tree))
  if (length(found) == 0) archive_error(archive_name, sprintf("holds only links where the %s library should be", platform$file))
  accepted <- accept(listing$version)
  read_archive(archive_name, if (listing$format == "zip") zip_extract(path, found[[1]], to) else tar_extract(path, found[[1]], to))
  accepted
}
