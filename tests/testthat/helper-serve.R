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
# status as attribute `status`. Scored in this process (workers = 0), unless a router is given.
score_body <- function(session, body, max_rows = 10000, router = onnx_api(plumber::pr(), session, max_rows = max_rows, workers = 0)) {
  endpoint <- Filter(function(e) identical(e$path, "/predict"), router$endpoints[[1L]])[[1L]]
  res <- new.env()
  res$status <- 200L
  answer <- resolved(endpoint$exec(req = list(bodyRaw = charToRaw(enc2utf8(as.character(body)))), res = res))
  structure(answer, status = res$status)
}

# The value of a promise, once later's loop has run it (within 30 s); any other value as it is.
resolved <- function(value) {
  if (!promises::is.promise(value)) return(value)
  result <- NULL
  promises::then(value, function(v) result <<- list(v), function(e) result <<- list(e))
  deadline <- Sys.time() + 30
  while (is.null(result) && Sys.time() < deadline) later::run_now(0.05)
  if (is.null(result)) stop("the promise was not resolved within 30 s")
  result[[1L]]
}

iris_path <- function() system.file("extdata", "iris_logreg.onnx", package = "mivela")
answer_of <- function(text) jsonlite::parse_json(text, simplifyVector = TRUE)

# Runs `serve_fun(port, ...)`, which must serve on the loopback interface at `port`, in a child
# process; waits until GET `health` answers. The process is killed when the calling test ends.
start_api <- function(serve_fun, args = list(), health = "/health") {
  port <- httpuv::randomPort(host = "127.0.0.1")
  process <- callr::r_bg(serve_fun, args = c(list(port = port), args), libpath = .libPaths(),
                         env = c(callr::rcmd_safe_env(), TMPDIR = tempdir()), supervise = TRUE)
  withr::defer(process$kill(), envir = parent.frame())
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
http <- function(url, body = NULL) {
  handle <- curl::new_handle()
  if (!is.null(body)) {
    curl::handle_setopt(handle, customrequest = "POST", postfields = body)
    curl::handle_setheaders(handle, "Content-Type" = "application/json")
  }
  response <- curl::curl_fetch_memory(url, handle = handle)
  list(status = response$status_code, type = response$type, body = rawToChar(response$content))
}

# Requests sent together and answered as they come: `start(url, body)` sends one without
# waiting (a POST when `body` is given), `wait(seconds)` lets them go on for that long, and
# `answers()` gives, per request sent, its status and the seconds it took (NA until answered).
concurrent_requests <- function() {
  pool <- curl::new_pool()
  answers <- list()
  start <- function(url, body = NULL) {
    i <- length(answers) + 1L
    sent <- Sys.time()
    answers[[i]] <<- list(status = NA_integer_, seconds = NA_real_)
    handle <- curl::new_handle(url = url)
    if (!is.null(body)) {
      curl::handle_setopt(handle, customrequest = "POST", postfields = body)
      curl::handle_setheaders(handle, "Content-Type" = "application/json")
    }
    curl::multi_add(handle, pool = pool, done = function(response) {
      answers[[i]] <<- list(status = response$status_code, seconds = as.double(Sys.time() - sent, units = "secs"),
                            body = rawToChar(response$content))
    }, fail = function(message) answers[[i]] <<- list(status = 0L, seconds = NA_real_, body = message))
    curl::multi_run(timeout = 0.05, poll = TRUE, pool = pool)
    invisible(i)
  }
  wait <- function(seconds) {
    deadline <- Sys.time() + seconds
    while (Sys.time() < deadline && length(curl::multi_list(pool))) curl::multi_run(timeout = 0.02, pool = pool)
  }
  list(start = start, wait = wait, answers = function() answers, pending = function() length(curl::multi_list(pool)))
}

# The seconds a GET of `url` takes.
seconds_of <- function(url) {
  started <- Sys.time()
  stopifnot(curl::curl_fetch_memory(url)$status_code == 200)
  as.double(Sys.time() - started, units = "secs")
}
