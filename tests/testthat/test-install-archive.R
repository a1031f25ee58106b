# What install_onnx_runtime() takes out of an archive: the whole listing is judged before
# anything is written, and only the library comes out, as a regular file. The hostile archives
# are written here header by header (write_tar), or by the system's tar and zip from trees that
# hold links, so that every kind of member is covered the way real tools write it.

top <- sprintf("onnxruntime-%s-%s-1.30.0", platform$os, platform$release_arch)
lib_dir <- paste0(top, "/lib")

# A gzip-compressed tar archive written from `members`, each a list of name, type ("0" file,
# "1" hard link, "2" symbolic link, "3" character device, "5" folder, "6" FIFO, "x" pax header
# for the next member), link, data (raw or text) and size (what the header states, when it is
# not the data's length).
write_tar <- function(members, path = tempfile(fileext = ".tgz")) {
  field <- function(bytes, width) c(bytes, raw(width - length(bytes)))
  octal <- function(value, width) {
    digits <- character()
    repeat {
      digits <- c(value %% 8, digits)
      value <- value %/% 8
      if (value == 0) break
    }
    field(charToRaw(paste0(strrep("0", width - 1 - length(digits)), paste(digits, collapse = ""))), width)
  }
  con <- gzfile(path, "wb", compression = 1)
  on.exit(close(con))
  for (member in members) {
    data <- if (is.character(member$data)) charToRaw(member$data) else if (is.null(member$data)) raw() else member$data
    size <- if (is.null(member$size)) length(data) else member$size
    type <- if (is.null(member$type)) "0" else member$type
    block <- c(field(charToRaw(member$name), 100), octal(if (type == "5") 493 else 420, 8), octal(0, 8), octal(0, 8),
               octal(size, 12), octal(1700000000, 12), charToRaw(strrep(" ", 8)), charToRaw(type),
               field(charToRaw(if (is.null(member$link)) "" else member$link), 100),
               charToRaw("ustar"), as.raw(0), charToRaw("00"), raw(247))
    block[149:156] <- c(charToRaw(sprintf("%06o", sum(as.integer(block)))), as.raw(0), charToRaw(" "))
    writeBin(c(block, data, raw((512 - length(data) %% 512) %% 512)), con)
  }
  writeBin(raw(1024), con)
  path
}

# A pax header whose one record sets `key` of the next member: "<length> key=value\n", where
# the length counts its own digits.
pax_header <- function(key, value) {
  record <- paste0(" ", key, "=", value, "\n")
  length <- nchar(record) + nchar(nchar(record))
  if (nchar(length) > nchar(nchar(record))) length <- length + 1L
  list(name = "PaxHeader", type = "x", data = paste0(length, record))
}

file_member <- function(name, data = "a library") list(name = name, data = data)
link_member <- function(name, link, type = "2") list(name = name, type = type, link = link)

# The members of a plausible release archive around `library` (raw bytes).
release_members <- function(library = charToRaw("a library")) {
  list(list(name = paste0(top, "/"), type = "5"), file_member(paste0(top, "/VERSION_NUMBER"), "1.30.0\n"),
       list(name = paste0(lib_dir, "/"), type = "5"), file_member(paste0(lib_dir, "/libonnxruntime.so"), library))
}

# Runs `make_tree(root)` in a new folder and packs what it made (`files`, by default all) with the
# system's tar or zip (`tool` and its options), keeping links as links.
tool_archive <- function(make_tree, tool, options, ext, files = NULL) {
  root <- empty_dir()
  make_tree(root)
  out <- file.path(empty_dir(), paste0(top, ext))
  old <- setwd(root)
  on.exit(setwd(old))
  if (is.null(files)) files <- list.files(root, all.files = TRUE, no.. = TRUE)
  status <- system2(tool, c(options, shQuote(out), files), stdout = FALSE, stderr = FALSE)
  stopifnot(status == 0)
  out
}

# Every path under `dir`, with what it is (file checksum, or link target).
tree_state <- function(dir) {
  paths <- sort(list.files(dir, all.files = TRUE, no.. = TRUE, recursive = TRUE, include.dirs = TRUE))
  full <- file.path(dir, paths)
  state <- ifelse(nzchar(Sys.readlink(full)), paste("->", Sys.readlink(full)),
                  ifelse(dir.exists(full), "dir", tools::md5sum(full)))
  stats::setNames(state, paths)
}

test_that("archives that would write outside their folder are refused before anything is written, naming the member", {
  skip_on_os("windows")
  outside <- empty_dir()
  writeLines("keep me", file.path(outside, "precious.txt"))
  writeLines('{"name": "mine"}', file.path(outside, "package.json"))
  escape <- normalizePath(outside)
  stub <- readBin(stub_library(), "raw", file.size(stub_library()))
  with_library <- function(...) c(release_members(stub), list(...))
  lib <- function(name) paste0(lib_dir, "/", name)
  cases <- list(
    list(what = "a link to an outside folder, and a file written through it",
         members = with_library(link_member(paste0(top, "/d"), escape), link_member(paste0(top, "/d/precious.txt"), "/dev/null")),
         text = sprintf("member '%s/d' is a link to '%s', outside the archive's folder", top, escape)),
    list(what = "an npm layout whose package folder is a link",
         members = list(link_member("package", escape), file_member("package/package.json", '{"version": "1.30.0"}')),
         name = "onnxruntime-node-1.30.0-local.tgz",
         text = sprintf("member 'package' is a link to '%s'", escape)),
    list(what = "a relative link that climbs out", members = c(release_members(stub)[1:3],
                                                                list(link_member(lib("libonnxruntime.so"), "../../../outside.so"))),
         text = sprintf("member '%s' is a link to '../../../outside.so', which leads out", lib("libonnxruntime.so"))),
    list(what = "a chain of links that ends outside",
         members = with_library(link_member(lib("a"), "b"), link_member(lib("b"), "c"), link_member(lib("c"), "../../..")),
         text = sprintf("member '%s' is a link to 'b', which leads out", lib("a"))),
    list(what = "links in a circle", members = with_library(link_member(lib("a"), "b"), link_member(lib("b"), "a")),
         text = "in a chain of links that does not end"),
    list(what = "a hard link to an absolute path", members = with_library(link_member(lib("x"), "/etc/passwd", "1")),
         text = sprintf("member '%s' is a hard link to '/etc/passwd', outside the archive's folder", lib("x"))),
    list(what = "a hard link that climbs out", members = with_library(link_member(lib("x"), "../../etc/passwd", "1")),
         text = "is a hard link to '../../etc/passwd', which is not an earlier member"),
    list(what = "a hard link to a file the archive does not hold", members = with_library(link_member(lib("x"), lib("gone"), "1")),
         text = sprintf("is a hard link to '%s', which is not an earlier member", lib("gone"))),
    list(what = "an absolute member", members = with_library(file_member(file.path(escape, "evil.so"))),
         text = sprintf("member '%s/evil.so' has an absolute path", escape)),
    list(what = "a '..' member", members = with_library(file_member(paste0(top, "/../../evil.so"))),
         text = sprintf("member '%s/../../evil.so' reaches out of the archive's folder with '..'", top)),
    list(what = "a '..' name in a pax header", members = with_library(pax_header("path", "../evil.so"), file_member("harmless")),
         text = "member '../evil.so' reaches out"),
    list(what = "a link in place of the archive's folder", members = c(list(link_member("./", "other")), release_members(stub)),
         text = "member './' stands for the archive's folder itself"),
    list(what = "a device", members = with_library(list(name = lib("null"), type = "3")), text = "is a character device"),
    list(what = "a FIFO", members = with_library(list(name = lib("pipe"), type = "6")), text = "is a FIFO"),
    list(what = "a library member of 2 GiB", members = c(release_members(stub)[1:3],
                                                           list(list(name = lib("libonnxruntime.so"), size = 2^31))),
         text = sprintf("member '%s' is 2,147,483,648 bytes, more than an ONNX Runtime library can be", lib("libonnxruntime.so"))),
    list(what = "a library that a later link replaces", members = with_library(link_member(lib("libonnxruntime.so"), "/etc/passwd")),
         text = "outside the archive's folder"),
    list(what = "a library that a later file replaces", members = with_library(file_member(lib("libonnxruntime.so"), "other")),
         text = sprintf("member '%s' appears twice", lib("libonnxruntime.so"))),
    list(what = "a huge sparse member, by the system's tar",
         archive = tool_archive(function(root) {
           dir.create(file.path(root, lib_dir), recursive = TRUE)
           con <- file(file.path(root, lib_dir, "libonnxruntime.so"), "wb")
           seek(con, 2^31 - 1, rw = "write")
           writeBin(as.raw(1), con)
           close(con)
         }, "tar", c("--sparse", "-czf"), ".tgz"),
         text = "is 2,147,483,648 bytes"),
    list(what = "a link out, by the system's tar", archive = tool_archive(function(root) {
           dir.create(file.path(root, lib_dir), recursive = TRUE)
           file.symlink(file.path(escape, "precious.txt"), file.path(root, lib_dir, "libonnxruntime.so"))
         }, "tar", "-czf", ".tgz"),
         text = sprintf("member '%s' is a link to '%s/precious.txt'", lib("libonnxruntime.so"), escape)),
    list(what = "a link out, by zip", archive = tool_archive(function(root) {
           dir.create(file.path(root, lib_dir), recursive = TRUE)
           file.symlink("../../../precious.txt", file.path(root, lib_dir, "libonnxruntime.so"))
         }, "zip", c("-qry"), ".zip"),
         text = sprintf("member '%s' is a link to '../../../precious.txt', which leads out", lib("libonnxruntime.so")))
  )
  local_runtime_setting()
  dest <- empty_dir()
  writeLines("the library installed before", file.path(dest, platform$file))
  writeLines("Version: 1.29.0", file.path(dest, paste0(platform$file, ".dcf")))
  before <- list(dest = tree_state(dest), outside = tree_state(outside))
  for (case in cases) {
    archive <- if (is.null(case$archive)) write_tar(case$members, file.path(empty_dir(), if (is.null(case$name)) paste0(top, ".tgz") else case$name)) else case$archive
    started <- Sys.time()
    error <- error_of(suppressMessages(install_onnx_runtime(dest, source = archive, sha256 = sha256_of(archive))))
    expect_s3_class(error, c("mivela_archive_error", "mivela_error"))
    expect_identical(startsWith(conditionMessage(error), paste(basename(archive), "was refused, and nothing was unpacked from it")),
                     TRUE, label = case$what)
    expect_match(conditionMessage(error), case$text, fixed = TRUE, label = case$what)
    expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), 10)
    expect_identical(list(dest = tree_state(dest), outside = tree_state(outside)), before, label = case$what)
  }
})

test_that("the real library behind links that stay inside the archive is installed, as a regular file", {
  skip_on_os("windows")
  skip_without_runtime()
  local_runtime_setting()
  real <- normalizePath(runtime_library())
  # lib/libonnxruntime.so -> sub/../libonnxruntime.so.1, a hard link to libonnxruntime.so.1.30.0;
  # the archive is made of "." (its first member is "./").
  archive <- tool_archive(function(root) {
    dir.create(file.path(root, lib_dir, "sub"), recursive = TRUE)
    writeLines("1.30.0", file.path(root, top, "VERSION_NUMBER"))
    file.copy(real, file.path(root, lib_dir, "libonnxruntime.so.1.30.0"))
    file.link(file.path(root, lib_dir, "libonnxruntime.so.1.30.0"), file.path(root, lib_dir, "libonnxruntime.so.1"))
    file.symlink("sub/../libonnxruntime.so.1", file.path(root, lib_dir, "libonnxruntime.so"))
  }, "tar", c(shQuote("--use-compress-program=gzip -1"), "-cf"), ".tgz", files = ".")
  expect_match(system2("tar", c("-tvzf", shQuote(archive)), stdout = TRUE), "link to", all = FALSE)
  dest <- empty_dir()
  path <- suppressMessages(install_onnx_runtime(dest, source = archive))
  expect_identical(unname(tools::md5sum(path)), unname(tools::md5sum(real)))
  expect_identical(Sys.readlink(path), "")
  expect_identical(sort(list.files(dest, all.files = TRUE, no.. = TRUE)), sort(c(platform$file, paste0(platform$file, ".dcf"))))
})

test_that("a library that cannot be written out says why, and leaves nothing behind", {
  skip_on_os("windows")
  skip_without_runtime()
  archive <- real_archive("release")
  dest <- empty_dir()
  # A file size limit of 4 MB makes writing the library fail as a full disk does. SIGXFSZ is
  # ignored so that the write fails instead of killing R.
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse1(.libPaths())),
               sprintf("e <- tryCatch(mivela::install_onnx_runtime(%s, source = %s, quiet = TRUE), error = identity)", deparse1(dest), deparse1(archive)),
               "cat(class(e)[[1]], conditionMessage(e), sep = '\\n')"), script)
  output <- system2("/bin/sh", c("-c", shQuote(sprintf("trap '' XFSZ; ulimit -f 4096; exec %s --vanilla %s 2>&1",
                                                        shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script)))),
                    stdout = TRUE, env = "ORT_DYLIB_PATH=")
  expect_identical(output[[2]], "mivela_destination_error")
  expect_match(paste(output, collapse = "\n"), sprintf("Could not write %s/\\.onnxruntime-[^ ]+/%s: ", normalizePath(dest), platform$file))
  expect_match(paste(output, collapse = "\n"), "Free some space")
  expect_identical(list.files(dest, all.files = TRUE, no.. = TRUE), character())
})
