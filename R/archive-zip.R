# Reading .zip archives from their central directory, which states each member's name and sizes,
# and in its external attributes the Unix file type (how zip stores symbolic links). R's unzip()
# lists names and sizes but not types, so the directory is read here; member data comes through
# unz() connections, into files written here, so a member can never become a link.

zip_limits <- list(directory = 67108864, link = 4096)

little_endian <- function(bytes) sum(as.integer(bytes) * 256^(seq_along(bytes) - 1L))

# The central directory's place and size, from the end-of-directory record in the last 64 KiB.
zip_directory_end <- function(path) {
  size <- file.size(path)
  con <- file(path, "rb")
  on.exit(close(con))
  tail_size <- min(size, 65557)
  seek(con, size - tail_size)
  tail <- readBin(con, "raw", tail_size)
  signature <- as.raw(c(0x50, 0x4b, 0x05, 0x06))
  starts <- which(tail[seq_len(max(0L, length(tail) - 21L))] == signature[[1L]])
  starts <- rev(starts[vapply(starts, function(at) identical(tail[at:(at + 3L)], signature), NA)])
  if (length(starts) == 0L) stop("it has no central directory", call. = FALSE)
  record <- tail[starts[[1L]]:(starts[[1L]] + 21L)]
  entries <- little_endian(record[11:12])
  directory_size <- little_endian(record[13:16])
  offset <- little_endian(record[17:20])
  # A runtime's zip is far below the 4 GiB and 65,535 members that need ZIP64.
  if (entries == 65535 || offset == 4294967295) stop("it is a ZIP64 archive, which mivela does not read", call. = FALSE)
  if (offset + directory_size > size || directory_size > zip_limits$directory) {
    stop("its central directory lies outside the file", call. = FALSE)
  }
  list(entries = entries, size = directory_size, offset = offset)
}

# A member's type from the host system and external attributes of its directory entry.
zip_type <- function(name, made_by, attributes) {
  mode <- attributes %/% 65536
  if (made_by %/% 256 == 3 && mode > 0) {
    kind <- (mode %/% 4096) %% 16
    type <- c("8" = "file", "4" = "dir", "10" = "symlink", "2" = "chardev", "6" = "blockdev", "1" = "fifo",
              "12" = "socket")[as.character(kind)]
    return(if (is.na(type)) sprintf("type %o", kind) else unname(type))
  }
  # MS-DOS attributes: 0x10 marks a folder.
  if (endsWith(name, "/") || (attributes %/% 16) %% 2 == 1) "dir" else "file"
}

# Reads the whole of a small member (a link's target) into memory.
zip_read_member <- function(path, name, size) {
  con <- unz(path, name, open = "rb")
  on.exit(close(con))
  readBin(con, "raw", size + 1L)
}

# The members of the zip archive at `path`, as tar_listing() gives them: `refuse(member)` is
# called for each before the next is read, and the data of the members `keep(member)` selects
# comes along in memory.
zip_listing <- function(path, refuse, keep) {
  end <- zip_directory_end(path)
  con <- file(path, "rb")
  seek(con, end$offset)
  directory <- readBin(con, "raw", end$size)
  close(con)
  members <- list()
  kept <- list()
  at <- 1L
  for (index in seq_len(end$entries)) {
    if (at + 45L > length(directory) || !identical(directory[at:(at + 3L)], as.raw(c(0x50, 0x4b, 0x01, 0x02)))) {
      stop(sprintf("its central directory is damaged after member %d", index - 1L), call. = FALSE)
    }
    field <- function(from, to) little_endian(directory[(at + from):(at + to)])
    name_length <- field(28L, 29L)
    name_bytes <- directory[seq_len(name_length) + at + 45L]
    name <- display_text(name_bytes)
    member <- list(index = index, name = name, type = zip_type(name, field(4L, 5L), field(38L, 41L)),
                   size = field(24L, 27L), link = "")
    if (field(8L, 9L) %% 2 == 1) member$type <- "encrypted"
    at <- at + 46L + name_length + field(30L, 31L) + field(32L, 33L)
    if (member$type == "symlink") {
      if (member$size > zip_limits$link) stop(sprintf("member %s is a link of %s bytes", name, format(member$size)), call. = FALSE)
      member$link <- display_text(zip_read_member(path, name, member$size))
    }
    refuse(member)
    members[[index]] <- member
    if (keep(member)) kept[[name]] <- zip_read_member(path, name, member$size)
  }
  list(members = members, kept = kept)
}

# Copies the data of member `wanted` into the file `to`; a member that holds more or less data
# than the directory says is an error, and never more than that is written.
zip_extract <- function(path, wanted, to) {
  con <- unz(path, wanted$name, open = "rb")
  on.exit(close(con))
  read <- function(n) {
    data <- readBin(con, "raw", n)
    if (length(data) < n) stop(sprintf("member %s holds less data than its directory entry says", wanted$name), call. = FALSE)
    data
  }
  copy_to_file(read, wanted$size, to)
  if (length(readBin(con, "raw", 1L)) > 0L) {
    unlink(to)
    stop(sprintf("member %s holds more data than its directory entry says", wanted$name), call. = FALSE)
  }
  invisible(to)
}
