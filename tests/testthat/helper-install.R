# Shared by the installer's test files: archives built from the stub runtime or from the real
# runtime the tests run against, the environment they change, and what they compare.

platform <- mivela:::runtime_platform()
model <- normalizePath(system.file("extdata", "linear.onnx", package = "mivela"))
linear_y <- c(4.5, 4.5, 10.5, 10.5)

# Calls `undo` when the test (or function) owning `envir` ends, like on.exit() written there.
defer <- function(undo, envir) {
  do.call(base::on.exit, list(as.call(list(undo)), add = TRUE, after = FALSE), envir = envir)
}

# Sets environment variables (NA unsets) until the calling test ends.
local_env <- function(values, envir = parent.frame()) {
  old <- Sys.getenv(names(values), unset = NA, names = TRUE)
  apply_values <- function(values) {
    unset <- is.na(values)
    if (any(unset)) Sys.unsetenv(names(values)[unset])
    if (any(!unset)) do.call(Sys.setenv, as.list(values[!unset]))
  }
  apply_values(values)
  defer(function() apply_values(old), envir)
}

# Installs point ORT_DYLIB_PATH at what they installed: keep the test process's own setting.
local_runtime_setting <- function(envir = parent.frame()) {
  state <- mivela:::runtime_state
  old_state <- state$dylib_path
  local_env(c(ORT_DYLIB_PATH = Sys.getenv("ORT_DYLIB_PATH", unset = NA)), envir = envir)
  defer(function() state$dylib_path <- old_state, envir)
}

# An archive holding `library` in the layout of the official release archives ("release": the
# library under onnxruntime-<os>-<arch>-<version>/lib/, on Linux as a versioned file behind two
# links, with VERSION_NUMBER) or of the npm package ("npm"). Returns its path.
build_archive <- function(library, layout = c("release", "npm"), format = c("tgz", "zip"),
                          version = "1.30.0", for_platform = platform, name = NULL) {
  layout <- match.arg(layout)
  format <- match.arg(format)
  root <- tempfile("archive-tree")
  if (layout == "release") {
    top <- sprintf("onnxruntime-%s-%s-%s", for_platform$os, for_platform$release_arch, version)
    lib_dir <- file.path(root, top, "lib")
    dir.create(lib_dir, recursive = TRUE)
    writeLines(version, file.path(root, top, "VERSION_NUMBER"))
    if (for_platform$os == "linux" && format == "tgz") {
      versioned <- paste0(for_platform$file, ".", version)
      file.copy(library, file.path(lib_dir, versioned))
      file.symlink(versioned, file.path(lib_dir, paste0(for_platform$file, ".1")))
      file.symlink(paste0(for_platform$file, ".1"), file.path(lib_dir, for_platform$file))
    } else {
      file.copy(library, file.path(lib_dir, for_platform$file))
    }
    default_name <- paste0(top, ".", format)
  } else {
    top <- "package"
    lib_dir <- file.path(root, "package", "bin", "napi-v6", for_platform$npm_os, for_platform$cpu)
    dir.create(lib_dir, recursive = TRUE)
    writeLines(sprintf('{\n  "name": "onnxruntime-node",\n  "version": "%s"\n}', version),
               file.path(root, "package", "package.json"))
    file.copy(library, file.path(lib_dir, paste0(for_platform$file, if (for_platform$os == "linux") ".1")))
    default_name <- sprintf("onnxruntime-node-%s.%s", version, format)
  }
  out_dir <- tempfile("archives")
  dir.create(out_dir)
  out <- file.path(out_dir, if (is.null(name)) default_name else name)
  old <- setwd(root)
  on.exit(setwd(old))
  if (format == "tgz") {
    utils::tar(out, top, compression = "gzip", compression_level = 1, tar = "internal")
  } else {
    utils::zip(out, top, flags = "-r1q")
  }
  out
}

# Archives of the real runtime, built once per test run (they take seconds each). The npm
# layout goes under its own name: the pinned checksum of onnxruntime-node-1.30.0.tgz is the
# real tarball's.
real_archives <- new.env()
real_archive <- function(layout, format = "tgz", version = "1.30.0") {
  key <- paste(layout, format, version)
  if (is.null(real_archives[[key]])) {
    name <- if (layout == "npm") sprintf("onnxruntime-node-%s-local.%s", version, format)
    real_archives[[key]] <- build_archive(normalizePath(runtime_library()), layout, format, version, name = name)
  }
  real_archives[[key]]
}

# The first `fraction` of a file's bytes, in a new file with the same name.
truncated_copy <- function(path, fraction = 0.5) {
  out <- file.path(tempfile("truncated"), basename(path))
  dir.create(dirname(out))
  size <- file.size(path)
  writeBin(readBin(path, "raw", n = size)[seq_len(floor(size * fraction))], out)
  out
}

# The messages `expr` gives, kept from the console.
messages_of <- function(expr) {
  messages <- character()
  withCallingHandlers(expr, message = function(m) {
    messages <<- c(messages, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  messages
}

# Every file in `dir` with its checksum: equal snapshots mean nothing was touched.
snapshot <- function(dir) {
  files <- sort(list.files(dir, all.files = TRUE, no.. = TRUE))
  stats::setNames(tools::md5sum(file.path(dir, files)), files)
}

file_url <- function(path) paste0("file://", normalizePath(path, mustWork = FALSE))

sha256_of <- function(path) digest::digest(path, algo = "sha256", file = TRUE, serialize = FALSE)
