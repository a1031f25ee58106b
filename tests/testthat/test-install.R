# install_onnx_runtime() and where the package finds the runtime afterwards. The archives are
# built here, holding the stub runtime (stubs/ort_stub.c) or the real runtime the tests run
# against; nothing goes over the network.

not_found_error <- session_error(paste0(
  "ONNX Runtime library not found. Please call install_onnx_runtime() ",
  "with an explicit destdir to download it."
))

test_that("platforms map to the names of the release archives and of the npm package", {
  cases <- list(
    list("Linux", "x86_64", "onnxruntime-linux-x64-1.30.0.tgz", "linux/x64", "libonnxruntime.so"),
    list("Linux", "aarch64", "onnxruntime-linux-aarch64-1.30.0.tgz", "linux/arm64", "libonnxruntime.so"),
    list("Darwin", "aarch64", "onnxruntime-osx-arm64-1.30.0.tgz", "darwin/arm64", "libonnxruntime.dylib"),
    list("Darwin", "x86_64", "onnxruntime-osx-x86_64-1.30.0.tgz", "darwin/x64", "libonnxruntime.dylib"),
    list("Windows", "x86_64", "onnxruntime-win-x64-1.30.0.zip", "win32/x64", "onnxruntime.dll"),
    list("Windows", "aarch64", "onnxruntime-win-arm64-1.30.0.zip", "win32/arm64", "onnxruntime.dll")
  )
  for (case in cases) {
    label <- paste(case[[1]], case[[2]])
    found <- mivela:::runtime_platform(case[[1]], case[[2]])
    url <- mivela:::release_url("1.30.0", found, mivela:::default_release_url)
    expect_identical(url, paste0("https://github.com/microsoft/onnxruntime/releases/download/v1.30.0/", case[[3]]), label = label)
    expect_identical(paste(found$npm_os, found$cpu, sep = "/"), case[[4]], label = label)
    expect_identical(found$file, case[[5]], label = label)
  }
  for (case in list(c("Linux", "ppc64le"), c("SunOS", "x86_64"), c("Linux", "i386"))) {
    expect_error(mivela:::runtime_platform(case[[1]], case[[2]]), class = "mivela_unsupported_platform_error",
                 label = paste(case, collapse = " "))
  }
})

test_that("the release URL template comes from the option, else the environment, else the default", {
  local_env(c(MIVELA_ONNXRUNTIME_URL = NA))
  old <- options(mivela.onnxruntime_url = NULL)
  defer(function() options(old), environment())
  expect_identical(mivela:::release_url_template(), mivela:::default_release_url)
  local_env(c(MIVELA_ONNXRUNTIME_URL = ""))
  expect_identical(mivela:::release_url_template(), mivela:::default_release_url)
  local_env(c(MIVELA_ONNXRUNTIME_URL = "file:///mirror/{os}-{arch}/{version}.{ext}"))
  expect_identical(mivela:::release_url("1.31.0", platform, mivela:::release_url_template()),
                   sprintf("file:///mirror/%s-%s/1.31.0.%s", platform$os, platform$release_arch, platform$ext))
  options(mivela.onnxruntime_url = "https://mirror.example/ort-{version}.{ext}")
  expect_identical(mivela:::release_url_template(), "https://mirror.example/ort-{version}.{ext}")
})

test_that("the library is picked from either layout, for this platform only", {
  linux_x64 <- mivela:::runtime_platform("Linux", "x86_64")
  windows <- mivela:::runtime_platform("Windows", "x86_64")
  mac <- mivela:::runtime_platform("Darwin", "aarch64")
  release <- "onnxruntime-linux-x64-1.30.0"
  npm <- "package/bin/napi-v6"
  cases <- list(
    list(linux_x64, c(file.path(release, c("VERSION_NUMBER", "LICENSE",
                                           "lib/libonnxruntime_providers_shared.so", "lib/libonnxruntime.so",
                                           "lib/libonnxruntime.so.1", "lib/libonnxruntime.so.1.30.0"))),
         file.path(release, "lib", c("libonnxruntime.so", "libonnxruntime.so.1", "libonnxruntime.so.1.30.0"))),
    list(linux_x64, file.path(npm, c("linux/x64/libonnxruntime.so.1", "linux/x64/onnxruntime_binding.node",
                                     "linux/arm64/libonnxruntime.so.1", "darwin/arm64/libonnxruntime.1.dylib")),
         file.path(npm, "linux/x64/libonnxruntime.so.1")),
    list(linux_x64, c(file.path(release, "lib/sub/libonnxruntime.so"), file.path(release, "libonnxruntime.so"),
                      file.path(release, "lib/libonnxruntime.so.bak"), "libonnxruntime.so",
                      "other/bin/napi-v6/linux/x64/libonnxruntime.so.1"), character()),
    list(windows, c("onnxruntime-win-x64-1.30.0/lib/onnxruntime.dll", "onnxruntime-win-x64-1.30.0/lib/onnxruntime.lib",
                    file.path(npm, c("win32/x64/onnxruntime.dll", "win32/x64/DirectML.dll", "win32/arm64/onnxruntime.dll"))),
         c("onnxruntime-win-x64-1.30.0/lib/onnxruntime.dll", file.path(npm, "win32/x64/onnxruntime.dll"))),
    list(mac, file.path(npm, c("darwin/arm64/libonnxruntime.1.30.0.dylib", "darwin/arm64/libonnxruntime.1.dylib",
                               "darwin/arm64/onnxruntime_binding.node")),
         file.path(npm, c("darwin/arm64/libonnxruntime.1.30.0.dylib", "darwin/arm64/libonnxruntime.1.dylib")))
  )
  for (case in cases) {
    expect_identical(mivela:::library_members(case[[2]], case[[1]]), case[[3]])
  }
})

test_that("checksums are read as hex or in npm's base64 form, and user values win over pinned ones", {
  pinned_hex <- paste0("b7086cd42d82fc1164cf5c9ce4e634288536194aba0d444eee10f86f1e50d90c",
                       "b79c0309c115d6f31537355733136f5503d96894b3987a9a03f1f8d318e7c8ab")
  sha256 <- "6e3390d6b783e7be946fad629292799da28d0b42f84856e50d2c1b0383291e75"
  cases <- list(
    list(mivela:::pinned_checksums$value, "sha512", pinned_hex),
    list(toupper(pinned_hex), "sha512", pinned_hex),
    list(sha256, "sha256", sha256),
    # base64 of the 32 bytes 00 01 ... 1f
    list("sha256-AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "sha256",
         paste(sprintf("%02x", 0:31), collapse = "")),
    list(sha256, "sha512", NULL),
    list(substring(pinned_hex, 2), "sha512", NULL),
    list(paste0("sha512-", strrep("A", 87), "!"), "sha512", NULL),
    list("sha256-AAECAwQF", "sha256", NULL),
    list(NA_character_, "sha256", NULL)
  )
  for (case in cases) {
    if (is.null(case[[3]])) {
      expect_error(mivela:::checksum_hex(case[[1]], case[[2]]), class = "mivela_checksum_error", label = paste(case[[1]]))
    } else {
      expect_identical(mivela:::checksum_hex(case[[1]], case[[2]]), case[[3]], label = paste(case[[1]]))
    }
  }
  expect_identical(mivela:::expected_checksums("onnxruntime-node-1.30.0.tgz"), c(sha512 = pinned_hex))
  expect_identical(mivela:::expected_checksums("onnxruntime-node-1.30.0.tgz", sha256 = sha256), c(sha256 = sha256))
  expect_length(mivela:::expected_checksums("onnxruntime-linux-x64-1.30.0.tgz"), 0)
})

test_that("the Windows test setup pins the same npm tarball as the package", {
  # tools/ is part of the repository, not of the package's source tarball.
  script <- testthat::test_path("..", "..", "tools", "ort-package.sh")
  skip_if_not(file.exists(script), "not in a checkout")
  pin <- function(name) sub(sprintf('^%s="?([^"]*)"?$', name), "\\1", grep(sprintf("^%s=", name), readLines(script), value = TRUE))
  archive <- sub("${ORT_VERSION}", pin("ORT_VERSION"), pin("ORT_TARBALL"), fixed = TRUE)
  expect_identical(mivela:::pinned_checksums$value[mivela:::pinned_checksums$archive == archive], pin("ORT_INTEGRITY"))
})

test_that("onnx_runtime_path() follows the native lookup and says why when there is nothing", {
  local_runtime_setting()
  file <- platform$file
  tree <- empty_dir()
  dir.create(file.path(tree, "mivela", "onnxruntime", "lib"), recursive = TRUE)
  in_tree <- file.path(tree, "mivela", "onnxruntime", "lib", file)
  writeLines("a library", in_tree)
  chosen <- tempfile(fileext = ".so")
  writeLines("a library", chosen)
  missing <- file.path(empty_dir(), file)
  cases <- list(
    list(c(ORT_DYLIB_PATH = chosen, R_LIBS_USER = tree), chosen),
    list(c(ORT_DYLIB_PATH = missing, R_LIBS_USER = tree), NA, "ORT_DYLIB_PATH is set to '.*', which does not exist"),
    list(c(ORT_DYLIB_PATH = "", R_PACKAGE_DIR = NA, R_LIBS_USER = tree), paste0(tree, "/mivela/onnxruntime/lib/", file)),
    list(c(ORT_DYLIB_PATH = "", R_PACKAGE_DIR = tree, R_LIBS_USER = empty_dir()), paste0(tree, "/mivela/onnxruntime/lib/", file)),
    list(c(ORT_DYLIB_PATH = "", R_PACKAGE_DIR = NA, R_LIBS_USER = empty_dir()), NA, "not installed.*Run install_onnx_runtime\\(\\)")
  )
  for (case in cases) {
    local_env(c(case[[1]], R_PACKAGE_DIR = NA)[unique(c(names(case[[1]]), "R_PACKAGE_DIR"))])
    found <- onnx_runtime_path()
    if (is.na(case[[2]])) {
      expect_identical(is.na(found), TRUE)
      expect_match(attr(found, "reason"), case[[3]])
    } else {
      expect_identical(found, case[[2]])
    }
  }
})

test_that("loading the package prefers the user data folder's runtime to a copy in the package folder", {
  data_dir <- empty_dir()
  package_dir <- empty_dir()
  data_lib <- file.path(data_dir, platform$file)
  package_lib <- file.path(package_dir, "onnxruntime", "lib", platform$file)
  place <- function(path, as_dir = FALSE) {
    dir.create(dirname(path), recursive = TRUE, showWarnings = FALSE)
    if (as_dir) dir.create(path) else writeLines("a library", path)
  }
  reset <- function() unlink(c(data_lib, package_lib), recursive = TRUE)
  cases <- list(
    list(data = TRUE, package = TRUE, expected = data_lib),
    list(data = FALSE, package = TRUE, expected = package_lib),
    list(data = TRUE, package = FALSE, expected = data_lib),
    list(data = FALSE, package = FALSE, expected = NA_character_),
    # A folder where the library should be is not a library.
    list(data = "dir", package = TRUE, expected = package_lib)
  )
  for (case in cases) {
    reset()
    if (!isFALSE(case$data)) place(data_lib, identical(case$data, "dir"))
    if (case$package) place(package_lib)
    expected <- if (is.na(case$expected)) NA_character_ else normalizePath(case$expected)
    expect_identical(mivela:::runtime_to_use(package_dir, data_dir, platform$file), expected)
  }
})

test_that("archives of both layouts install the library they hold, from a path or a file:// URL", {
  skip_without_runtime()
  real <- normalizePath(runtime_library())
  cases <- list(
    list(layout = "release", format = "tgz", version = "1.30.0", url = FALSE),
    list(layout = "release", format = "zip", version = "1.31.0", url = FALSE),
    list(layout = "npm", format = "tgz", version = "1.30.0", url = TRUE),
    # source = NULL: the release archive named by the URL template, here a local mirror.
    list(layout = "release", format = "tgz", version = "1.30.0", mirror = TRUE)
  )
  for (case in cases) {
    label <- paste(case$layout, case$format, if (isTRUE(case$mirror)) "mirror")
    archive <- real_archive(case$layout, case$format, case$version)
    dest <- file.path(empty_dir(), "new", "folder")
    source <- if (isTRUE(case$url)) file_url(archive)
    if (isTRUE(case$mirror)) {
      old <- options(mivela.onnxruntime_url = paste0(file_url(dirname(archive)), "/onnxruntime-{os}-{arch}-{version}.{ext}"))
      defer(function() options(old), environment())
    } else if (is.null(source)) {
      source <- archive
    }
    local_runtime_setting()
    expect_message(
      path <- install_onnx_runtime(destdir = dest, source = source, quiet = TRUE),
      sprintf("%s was not checked against a pinned checksum; its SHA-256 is %s", basename(archive), sha256_of(archive)),
      fixed = TRUE, label = label)
    expect_identical(path, file.path(normalizePath(dest), platform$file), label = label)
    expect_identical(unname(tools::md5sum(path)), unname(tools::md5sum(real)), label = label)
    expect_identical(Sys.getenv("ORT_DYLIB_PATH"), path, label = label)
    # The version is the one the archive states, which here differs from the argument once.
    expect_identical(onnx_runtime_version(), case$version, label = label)
    expect_identical(sort(list.files(dest, all.files = TRUE, no.. = TRUE)),
                     sort(c(platform$file, paste0(platform$file, ".dcf"))), label = label)
  }
})

test_that("an archive that states no version installs, and its version reads as not known", {
  skip_without_runtime()
  local_runtime_setting()
  archive <- build_archive(normalizePath(runtime_library()), "release", version = "custom", name = "runtime.tgz")
  dest <- empty_dir()
  path <- suppressMessages(install_onnx_runtime(destdir = dest, source = archive))
  expect_identical(unname(tools::md5sum(path)), unname(tools::md5sum(normalizePath(runtime_library()))))
  version <- onnx_runtime_version()
  expect_identical(as.vector(version), NA_character_)
  expect_match(attr(version, "reason"), "The version of .* is not known")
})

test_that("an install of the installed version is skipped, saying so, unless forced, and a checksum pins it", {
  skip_without_runtime()
  local_runtime_setting()
  archive <- real_archive("release")
  dest <- empty_dir()
  messages <- messages_of(path <- install_onnx_runtime(destdir = dest, source = archive, sha256 = sha256_of(archive)))
  expect_match(messages, "matches its sha256 checksum", all = FALSE)
  old_time <- as.POSIXct("2001-01-01", tz = "UTC")
  Sys.setFileTime(path, old_time)
  # Offline: a download from the release mirror would fail.
  old <- options(mivela.onnxruntime_url = file_url(file.path(empty_dir(), "{version}.{ext}")))
  defer(function() options(old), environment())
  skipped <- sprintf("ONNX Runtime 1.30.0 is already installed at %s (from %s); nothing was downloaded or replaced. Use force = TRUE to install it again.",
                     path, archive)
  for (call in list(quote(install_onnx_runtime(destdir = dest, source = archive)), quote(install_onnx_runtime(destdir = dest)),
                    quote(install_onnx_runtime(destdir = dest, version = "1.30")))) {
    expect_identical(messages_of(again <- eval(call)), paste0(skipped, "\n"), label = deparse(call))
    expect_silent(eval(as.call(c(as.list(call), quiet = TRUE))))
  }
  expect_identical(again, path)
  expect_identical(as.numeric(file.mtime(path)), as.numeric(old_time))
  expect_message(install_onnx_runtime(destdir = dest, source = archive, force = TRUE, quiet = TRUE), "not checked")
  expect_gt(as.numeric(file.mtime(path)), as.numeric(old_time))
  # A changed library no longer counts as installed.
  writeLines("changed", path)
  expect_identical(is.na(onnx_runtime_version()), TRUE)
  expect_message(install_onnx_runtime(destdir = dest, source = archive, quiet = TRUE), "not checked")
  expect_identical(unname(tools::md5sum(path)), unname(tools::md5sum(normalizePath(runtime_library()))))
})

test_that("ORT_DYLIB_PATH follows the install unless the user set it", {
  skip_without_runtime()
  local_runtime_setting()
  dest <- empty_dir()
  target <- file.path(dest, platform$file)
  Sys.setenv(ORT_DYLIB_PATH = "/the/user/choice.so")
  messages <- messages_of(install_onnx_runtime(destdir = dest, source = real_archive("release")))
  expect_match(messages, "ORT_DYLIB_PATH is set to '/the/user/choice.so', so mivela keeps using that library", all = FALSE)
  expect_identical(Sys.getenv("ORT_DYLIB_PATH"), "/the/user/choice.so")
  # The same install again does nothing but point the session at it, and says so.
  cases <- list(
    list(before = function() Sys.unsetenv("ORT_DYLIB_PATH"), expected = target),
    list(before = function() mivela:::use_runtime("/set/by/mivela.so"), expected = target),
    list(before = function() Sys.setenv(ORT_DYLIB_PATH = "/the/user/choice.so"), expected = "/the/user/choice.so")
  )
  for (case in cases) {
    case$before()
    expect_message(install_onnx_runtime(destdir = dest, source = real_archive("release")), "is already installed at")
    expect_identical(Sys.getenv("ORT_DYLIB_PATH"), case$expected)
  }
})

test_that("a refused install raises a classed error and leaves the working install as it was", {
  skip_without_runtime()
  local_runtime_setting()
  real <- normalizePath(runtime_library())
  dest <- empty_dir()
  suppressMessages(install_onnx_runtime(destdir = dest, source = real_archive("release")))
  before <- snapshot(dest)

  stub_archive <- build_archive(stub_library(), "release", "tgz")
  half_library <- truncated_copy(real)
  text_file <- tempfile(fileext = ".tgz")
  writeLines("not an archive", text_file)
  local_env(c(MIVELA_STUB_VERSION = NA))
  cases <- list(
    list(what = "a runtime older than 1.27", source = stub_archive, env = c(MIVELA_STUB_VERSION = "1.26.0"),
         class = "mivela_runtime_check_error", text = "expected GetVersionString to return '1.27.x' or newer, but got '1.26.0'"),
    list(what = "a library that is not a working runtime", source = stub_archive,
         class = "mivela_runtime_check_error", text = "Failed to initialize ORT API"),
    list(what = "a truncated library", source = build_archive(half_library, "npm", "tgz", name = "half.tgz"),
         class = "mivela_runtime_check_error", text = "was refused and nothing was replaced"),
    list(what = "a truncated archive", source = truncated_copy(real_archive("release")),
         class = "mivela_archive_error", text = "could not be read"),
    list(what = "a file that is no archive", source = text_file, class = "mivela_archive_error",
         text = "is neither a .tgz nor a .zip archive"),
    list(what = "an archive for another platform",
         source = build_archive(stub_library(), "npm", "tgz", for_platform = mivela:::runtime_platform("Windows", "x86_64"),
                                name = "windows.tgz"),
         class = "mivela_archive_error", text = sprintf("holds no ONNX Runtime library for %s-%s", platform$os, platform$cpu)),
    list(what = "a checksum that does not match", source = stub_archive, sha256 = strrep("0", 64),
         class = "mivela_checksum_error", text = "does not match its sha256 checksum"),
    list(what = "an archive under a pinned name with other contents",
         source = build_archive(stub_library(), "npm", "tgz"), class = "mivela_checksum_error",
         text = "onnxruntime-node-1.30.0.tgz does not match its sha512 checksum"),
    list(what = "plain http without a checksum", source = "http://127.0.0.1:9/onnxruntime.tgz",
         class = "mivela_checksum_error", text = "Refusing to download http://127.0.0.1:9/onnxruntime.tgz over plain http://"),
    list(what = "a file:// URL of a missing file", source = file_url(file.path(empty_dir(), "onnxruntime.tgz")),
         class = "mivela_source_error", text = "There is no archive file at 'file://"),
    list(what = "a file that does not exist", source = file.path(empty_dir(), "onnxruntime.tgz"),
         class = "mivela_source_error", text = "There is no archive file at"),
    list(what = "an unsupported URL scheme", source = "ftp://127.0.0.1/onnxruntime.tgz",
         class = "mivela_source_error", text = "only https://, http:// and file:// URLs")
  )
  for (case in cases) {
    if (is.null(case$env)) Sys.unsetenv("MIVELA_STUB_VERSION") else do.call(Sys.setenv, as.list(case$env))
    # Forced: several archives state the installed version.
    error <- tryCatch(suppressMessages(install_onnx_runtime(destdir = dest, source = case$source, sha256 = case$sha256, force = TRUE)),
                      error = identity)
    expect_s3_class(error, c(case$class, "mivela_error"))
    expect_match(conditionMessage(error), case$text, fixed = TRUE, label = case$what)
    expect_identical(snapshot(dest), before, label = case$what)
  }
})

test_that("a library of another version than the one asked for is refused, naming both", {
  skip_without_runtime()
  local_runtime_setting()
  dest <- empty_dir()
  suppressMessages(install_onnx_runtime(dest, source = real_archive("release", version = "1.29.0")))
  before <- snapshot(dest)
  newer <- real_archive("release", version = "1.31.0")
  # The release archive named by the URL template for 1.30.0 holds 1.31.0.
  mirror <- empty_dir()
  file.copy(newer, file.path(mirror, "onnxruntime-1.30.0.tgz"))
  old <- options(mivela.onnxruntime_url = paste0(file_url(mirror), "/onnxruntime-{version}.{ext}"))
  defer(function() options(old), environment())
  cases <- list(
    list(version = "1.20.0", source = newer, text = "onnxruntime-linux-x64-1.31.0.tgz holds ONNX Runtime 1.31.0, not the 1.20.0 asked for"),
    list(version = "1.31.1", source = newer, text = "holds ONNX Runtime 1.31.0, not the 1.31.1 asked for"),
    list(version = "1.30.0", source = NULL, text = "onnxruntime-1.30.0.tgz holds ONNX Runtime 1.31.0, not the 1.30.0 asked for")
  )
  for (case in cases) {
    error <- error_of(suppressMessages(install_onnx_runtime(dest, version = case$version, source = case$source)))
    expect_s3_class(error, c("mivela_archive_error", "mivela_error"))
    expect_match(conditionMessage(error), case$text, fixed = TRUE)
    expect_match(conditionMessage(error), "nothing was replaced", fixed = TRUE)
    expect_identical(snapshot(dest), before)
  }
  # "1.31" asks for any 1.31.x.
  suppressMessages(install_onnx_runtime(dest, version = "1.31", source = newer))
  expect_identical(unname(mivela:::read_runtime_record(file.path(dest, platform$file))["Version"]), "1.31.0")
})

test_that("arguments that cannot serve are refused with the package's errors, before anything is fetched", {
  local_runtime_setting()
  bytes <- function(text) {
    Encoding(text) <- "bytes"
    text
  }
  frame <- data.frame(a = 1:2)
  frame$m <- matrix(1:4, 2)
  folder_target <- empty_dir()
  dir.create(file.path(folder_target, platform$file))
  # The source would fail if it were reached.
  unreachable <- file_url(file.path(empty_dir(), "none.tgz"))
  cases <- list(
    list(args = list(source = bytes("/tmp/\xe9.tgz")), class = "mivela_source_error", text = "not marked \"bytes\""),
    list(args = list(destdir = bytes("/tmp/\xe9"), source = unreachable), class = "mivela_destination_error", text = "not marked \"bytes\""),
    list(args = list(destdir = frame, source = unreachable), class = "mivela_destination_error", text = "`destdir` must be NULL or the path of a folder"),
    list(args = list(source = frame), class = "mivela_source_error", text = "`source` must be NULL"),
    list(args = list(version = frame, source = unreachable), class = "mivela_source_error", text = "`version` must be a version text"),
    list(args = list(force = NA, source = unreachable), class = "mivela_source_error", text = "`force` must be TRUE or FALSE"),
    list(args = list(quiet = "no", source = unreachable), class = "mivela_source_error", text = "`quiet` must be TRUE or FALSE"),
    list(args = list(destdir = folder_target, source = unreachable), class = "mivela_destination_error",
         text = sprintf("%s is a folder, where the library would go", file.path(folder_target, platform$file)))
  )
  for (case in cases) {
    label <- paste(names(case$args), collapse = ", ")
    if (is.null(case$args$destdir)) case$args$destdir <- empty_dir()
    error <- error_of(do.call(install_onnx_runtime, case$args))
    expect_s3_class(error, c(case$class, "mivela_error"))
    expect_match(conditionMessage(error), case$text, fixed = TRUE, label = label)
  }
})

test_that("the install says which R processes will use the new library", {
  skip_on_os("windows")
  skip_without_runtime()
  said <- in_child(function(first, second, model) {
    said <- function(expr) {
      messages <- character()
      withCallingHandlers(expr, message = function(m) {
        messages <<- c(messages, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
      messages[grepl("R process", messages)]
    }
    library(mivela)
    before <- said(install_onnx_runtime(first, source = model$archive))
    RSession$from_path(model$path)
    after <- said(install_onnx_runtime(second, source = model$archive))
    list(before = before, after = after)
  }, list(empty_dir(), empty_dir(), list(archive = real_archive("release"), path = model)),
  c(ORT_DYLIB_PATH = "", R_USER_DATA_DIR = empty_dir(), R_USER_CACHE_DIR = empty_dir()))
  expect_match(said$before, "^This R process uses it from its first model on\\. For new R processes, set ORT_DYLIB_PATH=")
  expect_match(said$after, "^This R process has already opened a runtime \\(.*/libonnxruntime[^)]*\\) and keeps it until R restarts; new R processes will use the one just installed\\.")
})

test_that("a destination that cannot be written is refused before anything is fetched", {
  blocker <- tempfile()
  writeLines("a file where a folder should be", blocker)
  unwritable <- list(file.path(blocker, "runtime"))
  # Not even root can create files there.
  if (Sys.info()[["sysname"]] == "Linux") unwritable <- c(unwritable, "/proc/self")
  for (dest in unwritable) {
    # The source would fail if it were reached.
    expect_error(install_onnx_runtime(destdir = dest, source = file_url(file.path(empty_dir(), "none.tgz"))),
                 class = "mivela_destination_error", label = dest)
  }
})

test_that("an interrupted install leaves a whole library with its record, and no temporary files", {
  skip_on_os("windows")
  skip_without_runtime()
  real <- normalizePath(runtime_library())
  dest <- empty_dir()
  first <- real_archive("release")
  second <- real_archive("npm")
  local_runtime_setting()
  suppressMessages(install_onnx_runtime(destdir = dest, source = first))
  process <- callr::r_bg(function(dest, source) mivela::install_onnx_runtime(destdir = dest, source = source, force = TRUE, quiet = TRUE),
                         args = list(dest, second), libpath = .libPaths())
  # The library is copied in under a temporary name and then tried: interrupt the trial.
  deadline <- Sys.time() + 60
  while (process$is_alive() && length(list.files(dest, pattern = "^\\.onnxruntime-", all.files = TRUE)) == 0 &&
         Sys.time() < deadline) {
    Sys.sleep(0.01)
  }
  interrupted <- process$is_alive()
  process$interrupt()
  process$wait(30000)
  expect_identical(interrupted, TRUE)
  expect_identical(list.files(dest, pattern = "^\\.", all.files = TRUE, no.. = TRUE), character())
  target <- file.path(dest, platform$file)
  expect_identical(unname(tools::md5sum(target)), unname(tools::md5sum(real)))
  record <- mivela:::read_runtime_record(target)
  expect_identical(unname(record[c("LibrarySHA256", "Archive")] %in% c(sha256_of(target), basename(first), basename(second))),
                   c(TRUE, TRUE))
})

test_that("source = \"npm\" keeps the checked tarball in the user cache and reuses it", {
  skip_on_os("windows")
  skip_without_runtime()
  local_runtime_setting()
  tarball <- real_archive("npm", version = "1.29.1")
  tools_dir <- empty_dir()
  log <- file.path(tools_dir, "npm.log")
  # An npm that "packs" onnxruntime-node@<version> by copying the tarball built here, and logs
  # each call.
  writeLines(c("#!/bin/sh", sprintf("echo \"$*\" >> '%s'", log),
               sprintf("cp '%s' \"./onnxruntime-node-${2#onnxruntime-node@}.tgz\"", tarball)),
             file.path(tools_dir, "npm"))
  Sys.chmod(file.path(tools_dir, "npm"), "755")
  local_env(c(PATH = paste(tools_dir, Sys.getenv("PATH"), sep = .Platform$path.sep), R_USER_CACHE_DIR = empty_dir()))
  cache <- tools::R_user_dir("mivela", "cache")
  cached <- file.path(cache, "onnxruntime-node-1.29.1.tgz")
  sha512 <- digest::digest(tarball, algo = "sha512", file = TRUE, serialize = FALSE)
  install <- function(...) messages_of(install_onnx_runtime(empty_dir(), source = "npm", ...))

  expect_match(install("1.29.1", sha512 = sha512), "Fetching onnxruntime-node@1.29.1 with npm", all = FALSE)
  expect_identical(unname(tools::md5sum(cached)), unname(tools::md5sum(tarball)))
  expect_match(readLines(log), "^pack onnxruntime-node@1.29.1 --ignore-scripts")
  expect_match(install("1.29.1", sha512 = sha512), paste("Using", cached), fixed = TRUE, all = FALSE)
  expect_length(readLines(log), 1)

  # A cached tarball that no longer matches is fetched again.
  writeLines("damaged", cached)
  expect_match(install("1.29.1", sha512 = sha512), "does not match its checksum; fetching it again", all = FALSE)
  expect_length(readLines(log), 2)
  expect_identical(unname(tools::md5sum(cached)), unname(tools::md5sum(tarball)))

  # Without a checksum of the user's, the pinned one applies: this tarball is not the real 1.30.0,
  # and it is not kept.
  expect_error(install("1.30.0"), "onnxruntime-node-1.30.0.tgz does not match its sha512 checksum", class = "mivela_checksum_error")
  expect_identical(list.files(cache), basename(cached))

  local_env(c(PATH = empty_dir()))
  expect_error(install("1.28.0"), class = "mivela_npm_error")
})

# A fresh R session reports, after loading the package: ORT_DYLIB_PATH, the folder the package
# was loaded from, and the example model's output (or the error of from_path).
fresh_session <- function(env, libpath = .libPaths(), install = NULL) {
  callr::r(function(model, install) {
    library(mivela)
    loaded <- Sys.getenv("ORT_DYLIB_PATH")
    run <- function() {
      tryCatch(RSession$from_path(model)$run(list(x = matrix(c(1, 2, 3, 4, 5, 6), nrow = 2)))$y,
               error = conditionMessage)
    }
    before <- if (!is.null(install)) run()
    if (!is.null(install)) install_onnx_runtime(source = install, quiet = TRUE)
    list(on_load = loaded, package = find.package("mivela"), before = before, y = run(),
         version = as.character(onnx_runtime_version()))
  }, args = list(model, install), libpath = libpath,
  env = c(callr::rcmd_safe_env(), ORT_DYLIB_PATH = "", R_LIBS_USER = empty_dir(), env))
}

# A copy of the installed package in a new library folder (as if installed there).
package_copy <- function() {
  lib <- empty_dir()
  file.copy(system.file(package = "mivela"), lib, recursive = TRUE)
  lib
}

test_that("after an install, from_path works in the same session and in new ones, from any library", {
  skip_without_runtime()
  real <- normalizePath(runtime_library())
  archive <- real_archive("release")
  data_root <- empty_dir()
  data_lib <- file.path(data_root, "R", "mivela", "onnxruntime", platform$file)

  # The first from_path fails before the runtime's one-time start, so the install still helps.
  same <- suppressMessages(fresh_session(c(R_USER_DATA_DIR = data_root), install = archive))
  expect_identical(same$before, not_found_error)
  expect_identical(same$y, linear_y)

  other_lib <- package_copy()
  with_copy <- package_copy()
  dir.create(file.path(with_copy, "mivela", "onnxruntime", "lib"), recursive = TRUE)
  package_lib <- file.path(with_copy, "mivela", "onnxruntime", "lib", platform$file)
  file.copy(real, package_lib)
  no_data <- empty_dir()
  cases <- list(
    list(what = "a new session", env = c(R_USER_DATA_DIR = data_root), lib = .libPaths(), on_load = data_lib, y = linear_y),
    list(what = "the package in another library", env = c(R_USER_DATA_DIR = data_root), lib = c(other_lib, .libPaths()),
         on_load = data_lib, y = linear_y),
    list(what = "a runtime in the package folder, through R_LIBS", env = c(R_USER_DATA_DIR = no_data, R_LIBS = with_copy),
         lib = c(with_copy, .libPaths()), on_load = package_lib, y = linear_y),
    list(what = "the user data folder before the package folder", env = c(R_USER_DATA_DIR = data_root),
         lib = c(with_copy, .libPaths()), on_load = data_lib, y = linear_y),
    list(what = "a data folder that cannot exist", env = c(R_USER_DATA_DIR = archive), lib = c(other_lib, .libPaths()),
         on_load = "", y = not_found_error)
  )
  for (case in cases) {
    result <- fresh_session(case$env, case$lib)
    expect_identical(normalizePath(result$package), normalizePath(file.path(case$lib[[1]], "mivela")), label = case$what)
    expected_path <- if (nzchar(case$on_load)) normalizePath(case$on_load) else ""
    expect_identical(result$on_load, expected_path, label = case$what)
    expect_identical(result$y, case$y, label = case$what)
  }
  expect_identical(result$version, NA_character_)
  expect_identical(fresh_session(c(R_USER_DATA_DIR = data_root))$version, "1.30.0")
})

test_that("a value of ORT_DYLIB_PATH set by the user is kept when the package loads", {
  stub <- stub_library()
  result <- callr::r(function() {
    loadNamespace("mivela")
    Sys.getenv("ORT_DYLIB_PATH")
  }, libpath = .libPaths(), env = c(callr::rcmd_safe_env(), ORT_DYLIB_PATH = stub))
  expect_identical(result, stub)
})
