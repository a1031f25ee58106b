# Reading .tgz archives from their own headers. R's untar() creates every link member whatever
# `files =` says, and its listing has no member types; the verbose listing of the system's tar
# differs between GNU tar and bsdtar and cannot be split reliably when names hold " -> " or
# newlines. A tar header states the name, type, size and link target of its member exactly, so
# the listing is read here, and the members the installer needs are copied out of the stream
# here too: nothing but a regular file is ever written.

tar_block <- 512L
# Link targets, long names and pax records are small; more would be an attack, not metadata.
tar_metadata_limit <- 1048576

# The bytes of a header field up to its first NUL, as text (bytes that are not UTF-8 are shown as
# <xx>, so such names can be compared and printed but never match a name the installer needs).
tar_text <- function(bytes) display_text(until_nul(bytes))

until_nul <- function(bytes) bytes[seq_len(match(as.raw(0L), bytes, nomatch = length(bytes) + 1L) - 1L)]

# A numeric field: octal digits, or GNU's base-256 form (first byte with its high bit set) that
# sizes of 8 GiB and more need. NA when it is neither.
tar_number <- function(bytes) {
  values <- as.integer(bytes)
  if (length(values) && values[[1L]] >= 128L) {
    if (values[[1L]] == 255L) return(NA_real_)  # negative
    values[[1L]] <- values[[1L]] - 128L
    return(sum(values * 256^rev(seq_along(values) - 1L)))
  }
  text <- trimws(rawToChar(until_nul(bytes)))
  if (!nzchar(text)) return(0)
  if (!grepl("^[0-7]+$", text)) return(NA_real_)
  Reduce(function(total, digit) total * 8 + digit, as.integer(strsplit(text, "")[[1L]]), 0)
}

# Whether the header's checksum field matches its bytes (summed as unsigned bytes, as POSIX says,
# or as signed ones, as some old writers did).
tar_checksum_ok <- function(block) {
  stated <- tar_number(block[149:156])
  values <- as.integer(block)
  values[149:156] <- 32L
  signed <- ifelse(values > 127L, values - 256L, values)
  !is.na(stated) && (stated == sum(values) || stated == sum(signed))
}

tar_types <- c("0" = "file", "7" = "file", "1" = "hardlink", "2" = "symlink", "3" = "chardev",
               "4" = "blockdev", "5" = "dir", "6" = "fifo", "S" = "sparse")

# The "key=value" records of a pax extended header, as a named character vector.
pax_records <- function(data) {
  records <- character()
  at <- 1L
  while (at <= length(data)) {
    space <- match(as.raw(32L), data[at:min(length(data), at + 20L)])
    if (is.na(space)) break
    length_text <- rawToChar(data[at:(at + space - 2L)])
    if (!grepl("^[0-9]+$", length_text)) break
    record_end <- at + as.integer(length_text) - 1L
    if (record_end > length(data) || record_end <= at + space) break
    record <- data[(at + space):(record_end - 1L)]  # without the closing newline
    equals <- match(as.raw(61L), record)
    if (!is.na(equals)) {
      records[[rawToChar(record[seq_len(equals - 1L)])]] <- display_text(record[-seq_len(equals)])
    }
    at <- record_end + 1L
  }
  records
}

# Reads exactly `n` bytes of member data, or fails saying the archive ends too soon.
tar_read <- function(con, n, what) {
  data <- readBin(con, "raw", n)
  if (length(data) < n) stop(sprintf("it ends in the middle of %s", what), call. = FALSE)
  data
}

# Skips `n` bytes of the stream (R cannot seek in a gzip stream reliably).
tar_skip <- function(con, n, what) {
  while (n > 0) {
    step <- min(n, 4194304)
    tar_read(con, step, what)
    n <- n - step
  }
}

padding <- function(size) (tar_block - size %% tar_block) %% tar_block

# Walks the members of the tar archive at `path` (gzip-compressed or not), calling
# `visit(member, con)` for each, with `member` a list of index, name, type, size and link. `visit`
# returns the number of data bytes it read from `con` (0 to let the walk skip them), or NULL to
# end the walk there. Metadata members (long names, pax headers) are applied, never visited.
# Damage is an R error whose message says what is wrong.
tar_walk <- function(path, visit) {
  con <- gzfile(path, "rb")
  on.exit(close(con))
  overrides <- list()
  index <- 0L
  repeat {
    block <- readBin(con, "raw", tar_block)
    # Some writers leave out the end-of-archive blocks; the stream's end is the end.
    if (length(block) == 0L) break
    if (length(block) < tar_block) stop("it ends in the middle of a member header", call. = FALSE)
    if (all(block == 0)) break
    if (!tar_checksum_ok(block)) {
      stop(sprintf("the header after member %d is damaged, or it is not a tar archive", index), call. = FALSE)
    }
    flag <- if (block[[157L]] == 0) "0" else rawToChar(block[157L])
    size <- tar_number(block[125:136])
    if (is.na(size)) stop(sprintf("the header after member %d states no valid size", index), call. = FALSE)
    name <- tar_text(block[1:100])
    # POSIX ustar keeps the start of long names in a prefix field (GNU's own format, whose
    # magic is "ustar  ", keeps other things there).
    if (identical(block[258:263], c(charToRaw("ustar"), as.raw(0L)))) {
      prefix <- tar_text(block[346:500])
      if (nzchar(prefix)) name <- paste0(prefix, "/", name)
    }
    if (flag %in% c("L", "K", "x", "g")) {
      if (size > tar_metadata_limit) stop(sprintf("the header after member %d is %s bytes of metadata", index, format(size, big.mark = ",")), call. = FALSE)
      data <- tar_read(con, size, "a member header")
      tar_skip(con, padding(size), "a member header")
      switch(flag,
        L = overrides$name <- tar_text(data),
        K = overrides$link <- tar_text(data),
        x = {
          records <- pax_records(data)
          if ("path" %in% names(records)) overrides$name <- records[["path"]]
          if ("linkpath" %in% names(records)) overrides$link <- records[["linkpath"]]
          if ("size" %in% names(records)) overrides$size <- suppressWarnings(as.numeric(records[["size"]]))
          # GNU's pax form of sparse files: the data is a map of holes, not the file.
          if (any(startsWith(names(records), "GNU.sparse."))) overrides$sparse <- TRUE
        })
      next
    }
    index <- index + 1L
    type <- if (isTRUE(overrides$sparse)) "sparse" else tar_types[flag]
    member <- list(index = index, name = if (is.null(overrides$name)) name else overrides$name,
                   type = if (is.na(type)) paste0("type '", flag, "'") else unname(type),
                   size = if (is.null(overrides$size) || is.na(overrides$size)) size else overrides$size,
                   link = if (is.null(overrides$link)) tar_text(block[158:257]) else overrides$link)
    # A GNU sparse member's size field counts the stored parts; its real size is further on.
    if (flag == "S") member$size <- max(size, tar_number(block[484:495]), na.rm = TRUE)
    stored <- if (flag %in% c("2", "3", "4", "5", "6")) 0 else size
    overrides <- list()
    used <- visit(member, con)
    if (is.null(used)) break
    tar_skip(con, stored - used + padding(stored), sprintf("member %s", member$name))
  }
  invisible()
}

# The members of the tar archive at `path`, as a list of members (see tar_walk()): `refuse(member)`
# is called for each before the next is read, and the data of the members `keep(member)` selects
# (small text files) comes along in memory. With `enough`, the walk ends at the first kept member.
tar_listing <- function(path, refuse, keep, enough = FALSE) {
  members <- list()
  kept <- list()
  tar_walk(path, function(member, con) {
    refuse(member)
    members[[length(members) + 1L]] <<- member
    if (!keep(member)) return(0)
    kept[[member$name]] <<- tar_read(con, member$size, sprintf("member %s", member$name))
    if (enough) NULL else member$size
  })
  list(members = members, kept = kept)
}

# Copies the data of member `wanted` (a member of the listing) into the file `to`.
tar_extract <- function(path, wanted, to) {
  found <- FALSE
  tar_walk(path, function(member, con) {
    if (member$index != wanted$index) return(0)
    if (!identical(member[c("name", "type", "size")], wanted[c("name", "type", "size")])) {
      stop("it changed while it was being read", call. = FALSE)
    }
    copy_to_file(function(n) tar_read(con, n, sprintf("member %s", member$name)), member$size, to)
    found <<- TRUE
    NULL
  })
  if (!found) stop(sprintf("member %s is gone from it", wanted$name), call. = FALSE)
  invisible(to)
}
