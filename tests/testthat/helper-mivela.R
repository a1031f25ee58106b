# Shared by the test files: fixture paths and the runtime the tests run against.

fixture <- function(name) testthat::test_path("fixtures", name)

# The runtime the tests run against: where the package finds it (NA when it finds none).
runtime_library <- function() mivela::onnx_runtime_path()

# The project's test command sets MIVELA_REQUIRE_RUNTIME, so there a missing runtime fails
# loudly; elsewhere (R CMD check) tests that need it are skipped.
skip_without_runtime <- function() {
  if (!is.na(runtime_library())) return(invisible(TRUE))
  if (nzchar(Sys.getenv("MIVELA_REQUIRE_RUNTIME"))) {
    stop("ONNX Runtime is missing: ", attr(runtime_library(), "reason"))
  }
  testthat::skip("ONNX Runtime is not installed")
}

# The message of the error that `expr` raises.
error_text <- function(expr) {
  tryCatch({ expr; NA_character_ }, error = conditionMessage)
}

# Runs `fun` in a fresh R process with the same library paths and environment; `...` goes to
# callr::r (a `timeout`, for calls that could hang).
in_child <- function(fun, args = list(), env = character(), ...) {
  callr::r(fun, args = args, libpath = .libPaths(), env = c(callr::rcmd_safe_env(), env), ...)
}

# The R error text of a failed session operation, `text` written as the message escapes it, and
# how that text begins.
session_error <- function(text) mivela:::evaluation_error_text(paste0('["', text, '"]'))
session_error_start <- function(text) sub('"\\]\\.$', "", session_error(text))

# A session on a test model, or on one of the models the package ships.
fixture_session <- function(name) RSession$from_path(fixture(paste0(name, ".onnx")))
shipped_session <- function(name) RSession$from_path(system.file("extdata", paste0(name, ".onnx"), package = "mivela"))

# How a session rebuilt from the bytes of the model file at `path` names its model: by the bytes,
# since the process that rebuilds it did not read the file its record names.
bytes_origin <- function(path) {
  bytes <- readBin(path, "raw", file.size(path))
  sprintf("%d bytes of model (SHA-256 %s)", length(bytes), substr(mivela:::call_native(.Call(mivela:::mivela_sha256, bytes)), 1, 12))
}

# typed_identity takes 13 inputs at once and returns each unchanged; each case replaces one.
identity_inputs <- function(...) {
  inputs <- list(f64 = matrix(0, 2, 3), f16 = 0, bf16 = 0, i8 = 0L, i16 = 0L, i32 = 0L, i64 = matrix(0, 2, 3),
                 u8 = 0L, u16 = 0L, u32 = 0, u64 = 0, flag = matrix(FALSE, 2, 3), text = matrix("", 2, 3))
  modifyList(inputs, list(...))
}

# The error condition that `expr` raises, or NULL.
error_of <- function(expr) tryCatch({ expr; NULL }, error = identity)

# The iris model's answer computed in R, with the weights of tools/make-fixtures.py.
iris_probabilities <- function(X) {
  W <- matrix(c(0.342, 0.251, -0.593, 1.295, -0.409, -0.886, -2.128, -0.035, 2.162, -0.966, -0.769, 1.735),
              4, byrow = TRUE)
  z <- sweep(X %*% W, 2, c(2.921, 2.670, -5.591), "+")
  exp(z) / rowSums(exp(z))
}

# The stub runtime (stubs/ort_stub.c), built once per test run: "stub" exports OrtGetApiBase,
# "no_entry" does not; "slow" (stubs/slow_load.c) takes a minute to load.
stub_cache <- new.env()
stub_library <- function(kind = c("stub", "no_entry", "slow")) {
  kind <- match.arg(kind)
  if (!is.null(stub_cache[[kind]])) return(stub_cache[[kind]])
  dir <- file.path(tempdir(), "mivela-ort-stub")
  dir.create(dir, showWarnings = FALSE)
  source <- file.path(dir, paste0(kind, ".c"))
  file.copy(testthat::test_path("stubs", if (kind == "slow") "slow_load.c" else "ort_stub.c"), source, overwrite = TRUE)
  built <- file.path(dir, paste0(kind, .Platform$dynlib.ext))
  flags <- if (kind == "no_entry") "-DSTUB_NO_ENTRY_POINT" else ""
  old <- setwd(dir)
  on.exit(setwd(old))
  log <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", basename(built), basename(source)),
                 env = paste0("PKG_CPPFLAGS=", flags), stdout = TRUE, stderr = TRUE)
  if (!file.exists(built)) stop("could not build the stub runtime:\n", paste(log, collapse = "\n"))
  stub_cache[[kind]] <- normalizePath(built)
}

empty_dir <- function() {
  dir <- tempfile("wd")
  dir.create(dir)
  normalizePath(dir)
}

# Runs `code` in an Rscript whose files may grow to `kb` KB, as on a disk that fills up: past it a
# write fails (EFBIG, with SIGXFSZ ignored), as it does with ENOSPC. The value of `code`, dput().
with_file_limit <- function(code, kb) {
  script <- tempfile(fileext = ".R")
  writeLines(c("library(mivela)", sprintf("dput(local({%s}))", code)), script)
  shell <- sprintf("ulimit -f %d; trap '' XFSZ; exec '%s' --vanilla '%s'", kb, file.path(R.home("bin"), "Rscript"), script)
  output <- system2("bash", c("-c", shQuote(shell)), stdout = TRUE, stderr = FALSE,
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  eval(parse(text = output))
}
