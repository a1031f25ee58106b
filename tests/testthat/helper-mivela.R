# Shared by the test files: fixture paths and the runtime the tests run against.

fixture <- function(name) testthat::test_path("fixtures", name)

# Where the library looks for the runtime by default (or ORT_DYLIB_PATH when set).
runtime_library <- function() {
  path <- Sys.getenv("ORT_DYLIB_PATH")
  if (nzchar(path)) return(path)
  file.path(Sys.getenv("R_LIBS_USER"), "mivela", "onnxruntime", "lib", "libonnxruntime.so")
}

# The project's test command sets MIVELA_REQUIRE_RUNTIME, so there a missing runtime fails
# loudly; elsewhere (R CMD check) tests that need it are skipped.
skip_without_runtime <- function() {
  if (file.exists(runtime_library())) return(invisible(TRUE))
  if (nzchar(Sys.getenv("MIVELA_REQUIRE_RUNTIME"))) {
    stop("ONNX Runtime is missing at ", runtime_library())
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

# The R error text of a failed session operation whose text needs no escaping in the message.
session_error <- function(text) paste0('Evaluation error in ["', text, '"].')

# A session on a test model, or on one of the models the package ships.
fixture_session <- function(name) RSession$from_path(fixture(paste0(name, ".onnx")))
shipped_session <- function(name) RSession$from_path(system.file("extdata", paste0(name, ".onnx"), package = "mivela"))

# The error condition that `expr` raises, or NULL.
error_of <- function(expr) tryCatch({ expr; NULL }, error = identity)

# The iris model's answer computed in R, with the weights of tools/make-fixtures.py.
iris_probabilities <- function(X) {
  W <- matrix(c(0.342, 0.251, -0.593, 1.295, -0.409, -0.886, -2.128, -0.035, 2.162, -0.966, -0.769, 1.735),
              4, byrow = TRUE)
  z <- sweep(X %*% W, 2, c(2.921, 2.670, -5.591), "+")
  exp(z) / rowSums(exp(z))
}
