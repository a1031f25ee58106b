# Shared by the tests of the HTTP API (test-serve.R, test-vetiver.R).

# The packages serving needs; the project's test command has them installed, so there a missing
# one fails instead of skipping.
skip_without_packages <- function(packages = c("plumber", "jsonlite", "curl")) {
  skip_without_runtime()
  for (package in packages) {
    if (!requireNamespace(package, quietly = TRUE)) {
      if (nzchar(Sys.getenv("MIVELA_REQUIRE_RUNTIME"))) stop("these tests need the package ", package)
      testthat::skip(paste(package, "is not installed"))
    }
  }
}

# What POST /predict of onnx_api() answers to `body`, without a server: the JSON text, with the
# status as attribute `status`.
score_body <- function(session, body, max_rows = 10000, max_bytes = NULL, type = "application/json") {
  router <- onnx_api(plumber::pr(), session, max_rows = max_rows, max_bytes = max_bytes)
  endpoint <- Filter(function(e) identical(e$path, "/predict"), router$endpoints[[1L]])[[1L]]
  res <- new.env()
  res$status <- 200L
  bytes <- if (is.raw(body)) body else charToRaw(enc2utf8(as.character(body)))
  answer <- endpoint$exec(req = list(bodyRaw = bytes, HTTP_CONTENT_TYPE = type), res = res)
  structure(answer, status = res$status)
}

iris_path <- function() system.file("extdata", "iris_logreg.onnx", package = "mivela")
answer_of <- function(text) jsonlite::parse_json(text, simplifyVector = TRUE)

# Runs `serve_fun(port, ...)`, which must serve on the loopback interface at `port`, in a child
# process; waits until GET `health` answers. The process is killed when the calling test ends.
start_api <- function(serve_fun, args = list(), health = "/health", envir = parent.frame()) {
  port <- httpuv::randomPort(host = "127.0.0.1")
  process <- callr::r_bg(serve_fun, args = c(list(port = port), args), libpath = .libPaths(),
                         env = c(callr::rcmd_safe_env(), TMPDIR = tempdir()), supervise = TRUE)
  withr::defer(process$kill(), envir = envir)
  url <- sprintf("http://127.0.0.1:%d", port)
  deadline <- Sys.time() + 60
  repeat {
    up <- tryCatch(curl::curl_fetch_memory(paste0(url, health))$status_code == 200, error = function(e) FALSE)
    if (up) break
    if (!process$is_alive()) stop("the API stopped: ", paste(process$read_all_error_lines(), collapse = "\n"))
    if (Sys.time() > deadline) stop("the API did not answer within 60 s")
    Sys.sleep(0.1)
  }
  list(url = url, process = process)
}

# A GET, or a POST of a JSON body; the status, content type and body text.
http <- function(url, body = NULL, type = "application/json") {
  handle <- curl::new_handle()
  if (!is.null(body)) {
    curl::handle_setopt(handle, customrequest = "POST", copypostfields = if (is.raw(body)) body else charToRaw(enc2utf8(body)))
    curl::handle_setheaders(handle, "Content-Type" = type)
  }
  response <- curl::curl_fetch_memory(url, handle = handle)
  list(status = response$status_code, type = response$type, body = rawToChar(response$content))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# A double rounded to the nearest float (ties to even), subnormal floats included: what a
# client that reads a number's text as a float gets (rounding through a double first is
# harmless, since 53 >= 2 * 24 + 2).
as_float <- function(x) {
  a <- abs(x)
  e <- floor(log2(a))
  e <- e - (2^e > a) + (2^(e + 1) <= a)
  step <- 2^(pmax(e, -126) - 23)
  r <- round(a / step) * step
  r[r > 3.4028234663852886e38] <- Inf
  sign(x) * r
}
