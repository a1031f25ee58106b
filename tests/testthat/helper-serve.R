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
score_body <- function(session, body, max_rows = 10000, max_bytes = NULL, type = "application/json",
                       router = onnx_api(plumber::pr(), session, max_rows = max_rows, max_bytes = max_bytes, workers = 0)) {
  endpoint <- Filter(function(e) identical(e$path, "/predict"), router$endpoints[[1L]])[[1L]]
  res <- new.env()
  res$status <- 200L
  bytes <- if (is.raw(body)) body else charToRaw(enc2utf8(as.character(body)))
  answer <- resolved(endpoint$exec(req = list(bodyRaw = bytes, HTTP_CONTENT_TYPE = type), res = res))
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

# The seconds a GET of `url` takes, on a connection of its own: on one kept alive, httpuv's
# answers wait some 40 ms for the client's acknowledgement (the Serving article).
seconds_of <- function(url, timeout = 30) {
  handle <- curl::new_handle(fresh_connect = TRUE, forbid_reuse = TRUE, timeout = timeout)
  started <- Sys.time()
  stopifnot(curl::curl_fetch_memory(url, handle = handle)$status_code == 200)
  as.double(Sys.time() - started, units = "secs")
}

# nginx with the configuration the package ships (inst/deploy/nginx.conf) in front of the APIs
# on the loopback `ports`, listening on a port of its own; its prefix is a temporary folder, its
# workers run as this user (nginx as root wants a user line for them), and it is stopped when
# the calling test ends. The URL it answers at.
start_nginx <- function(ports) {
  nginx <- Sys.which("nginx")
  if (!nzchar(nginx) && file.exists("/usr/sbin/nginx")) nginx <- "/usr/sbin/nginx"
  if (!nzchar(nginx)) {
    if (nzchar(Sys.getenv("MIVELA_REQUIRE_RUNTIME"))) stop("these tests need nginx (tools/deps.sh installs it)")
    testthat::skip("nginx is not installed")
  }
  prefix <- withr::local_tempdir(.local_envir = parent.frame())
  port <- httpuv::randomPort(host = "127.0.0.1")
  process <- run_nginx(nginx, prefix, nginx_conf(ports, port, prefix))
  withr::defer({
    process$signal(15L)  # a fast shutdown, workers with it
    process$wait(5000)
    process$kill_tree()
  }, envir = parent.frame())
  url <- sprintf("http://127.0.0.1:%d", port)
  deadline <- Sys.time() + 30
  repeat {
    up <- tryCatch(curl::curl_fetch_memory(paste0(url, "/health"))$status_code == 200, error = function(e) FALSE)
    if (up) break
    if (!process$is_alive() || Sys.time() > deadline) {
      stop("nginx did not start: ", paste(utils::tail(c(process$read_all_error_lines(), readLines(file.path(prefix, "error.log"), warn = FALSE)), 5), collapse = "\n"))
    }
    Sys.sleep(0.1)
  }
  url
}

# The shipped configuration with `ports` as its upstreams, listening on `port`, its files in
# `prefix`, its workers run as this user. Also used by bench/serve.R.
nginx_conf <- function(ports, port, prefix) {
  conf <- readLines(system.file("deploy", "nginx.conf", package = "mivela"))
  servers <- grep("^\\s*server 127\\.0\\.0\\.1:[0-9]+;", conf)
  conf <- c(conf[seq_len(servers[[1L]] - 1L)], sprintf("    server 127.0.0.1:%d;", ports), conf[-seq_len(max(servers))])
  conf <- sub("listen 127.0.0.1:8000;", sprintf("listen 127.0.0.1:%d;", port), conf, fixed = TRUE)
  conf <- sub("^user .*", sprintf("user %s;", Sys.info()[["effective_user"]]), conf)
  conf <- sub("^pid .*", "pid nginx.pid;", conf)
  conf <- sub("^error_log .*", "error_log error.log warn;", conf)
  # Its temporary files in the prefix too, not in the folders the system's nginx uses.
  temp <- c("client_body", "proxy", "fastcgi", "uwsgi", "scgi")
  sub("^http \\{", paste("http {", paste0(temp, "_temp_path ", file.path(prefix, "temp-"), temp, ";", collapse = " ")), conf)
}

# nginx run in the foreground with `conf`, written into `prefix`; the process.
run_nginx <- function(nginx, prefix, conf) {
  writeLines(conf, file.path(prefix, "nginx.conf"))
  processx::process$new(nginx, c("-p", prefix, "-e", "error.log", "-c", file.path(prefix, "nginx.conf"), "-g", "daemon off;"),
                        stdout = "|", stderr = "|", cleanup_tree = TRUE)
}

# `n` clients, each of which sends to `port` the headers of a POST and a few bytes of its body
# and then holds its connection, sending no more; from child processes of at most 100
# connections each (R opens at most 128). They hang up when the calling test ends.
hold_slow_clients <- function(port, n) {
  groups <- split(seq_len(n), ceiling(seq_len(n) / 100))
  processes <- lapply(groups, function(ids) {
    callr::r_bg(function(port, count) {
      head <- paste0("POST /predict HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n",
                     "Content-Length: 100000\r\n\r\n[{\"Sepal.Length\": 5.1, ")
      held <- lapply(seq_len(count), function(i) {
        con <- socketConnection("127.0.0.1", port, open = "r+b", blocking = TRUE, timeout = 20)
        writeBin(charToRaw(head), con)
        flush(con)
        con
      })
      cat("ready\n")
      Sys.sleep(120)
      length(held)
    }, args = list(port = port, count = length(ids)), supervise = TRUE)
  })
  withr::defer(for (p in processes) p$kill(), envir = parent.frame())
  for (p in processes) {
    deadline <- Sys.time() + 30
    while (!any(p$read_output_lines() == "ready")) {
      if (!p$is_alive() || Sys.time() > deadline) stop("the slow clients could not connect: ", paste(p$read_all_error_lines(), collapse = "\n"))
      p$poll_io(200)
    }
  }
  invisible(processes)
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

# Bodies the iris model must refuse (with max_rows = 2), for both engines: the body, the status, the class and a piece of the message.
bad_bodies <- list(
  list(body = '{"a": [1, 2', status = 400, class = "mivela_input_validation_error", text = "not JSON"),
  list(body = "", status = 400, class = "mivela_input_validation_error", text = "no body"),
  list(body = "42", status = 400, class = "mivela_input_validation_error", text = "records"),
  list(body = '[[1, 2, 3, 4]]', status = 400, class = "mivela_input_validation_error", text = "records"),
  list(body = '[{"a": 1, "b": 2, "c": 3}]', status = 400, class = "mivela_input_validation_error",
       text = "takes rows of 4 fields; the body has 3"),
  list(body = '[{"a": 1, "b": 2, "c": 3, "d": 4, "e": 5}]', status = 400, class = "mivela_input_validation_error",
       text = "the body has 5"),
  list(body = '[{"a": 1, "b": 2, "c": 3, "d": 4}, {"a": 1, "b": 2, "c": 3}]', status = 400,
       class = "mivela_input_validation_error", text = "Record 2 has the fields"),
  list(body = '[{"a": 1, "b": "wide", "c": 3, "d": 4}]', status = 400, class = "mivela_input_validation_error",
       text = "Field 'b' must hold numbers"),
  list(body = '{"a": [1], "b": [{"x": 1}], "c": [3], "d": [4]}', status = 400,
       class = "mivela_input_validation_error", text = "Field 'b' must hold"),
  list(body = '{"a": [1, 2], "b": [2], "c": [3], "d": [4]}', status = 400, class = "mivela_input_validation_error",
       text = "different numbers of rows"),
  # Checked by predict() itself: three columns for an input of four.
  list(body = '{"X": [[1, 2, 3]]}', status = 400, class = "mivela_input_validation_error", text = "X"),
  list(body = jsonlite::toJSON(iris[1:3, 1:4]), status = 413, class = "mivela_too_many_rows_error",
       text = "at most 2"),
  list(body = jsonlite::toJSON(as.list(iris[1:3, 1:4])), status = 413, class = "mivela_too_many_rows_error",
       text = "at most 2"),
  # Hostile bodies: refused before the parser runs, or by the parser, never a wrong answer.
  list(body = paste0(strrep("[", 2e4), strrep("]", 2e4)), status = 400, class = "mivela_input_validation_error",
       text = "nests 20000 deep; this API takes at most 32"),
  list(body = paste0(strrep("[", 33), strrep("]", 33)), status = 400, class = "mivela_input_validation_error", text = "nests 33 deep"),
  list(body = c(charToRaw('[{"a": 1, "b": 2, "c": 3, "d": 4'), as.raw(0), charToRaw("}]")), status = 400,
       class = "mivela_input_validation_error", text = "NUL byte"),
  list(body = '{"a": [1], "b": [2], "c": [3], "d": [4], "e\\u0000": ["x"]}', status = 400,
       class = "mivela_input_validation_error", text = "NUL character"),
  list(body = c(charToRaw('[{"a": 1, "b": 2, "c": 3, "'), as.raw(0xff), charToRaw('": 4}]')), status = 400,
       class = "mivela_input_validation_error", text = "invalid UTF-8"),
  list(body = '[{"a": 1e400, "b": 2, "c": 3, "d": 4}]', status = 400, class = "mivela_input_validation_error",
       text = "infinity"),
  list(body = '[{"a": "1", "b": 2, "c": 3, "d": 4}]', status = 400, class = "mivela_input_validation_error",
       text = "Field 'a' must hold numbers"),
  list(body = '{"a": [1], "b": [true, 2], "c": [3], "d": [[4]]}', status = 400, class = "mivela_input_validation_error",
       text = "different numbers of rows"),
  list(body = "[]", status = 400, class = "mivela_input_validation_error", text = "records"),
  list(body = '{"a": [], "b": [], "c": [], "d": []}', status = 400, class = "mivela_input_validation_error",
       text = "Field 'a' must hold"),
  list(body = '[{"a": 1, "b": 2, "c": 3, "d": 4}, {"a": 1, "b": 2, "c": 3, "e": 4}]', status = 400,
       class = "mivela_input_validation_error", text = "Record 2 has the fields"),
  list(body = paste0('[{"a": 1, "b": 2, "c": 3, "d": ', strrep("4", 70000), "}]"), status = 413,
       class = "mivela_body_too_large_error", text = "this API takes at most 66048"),
  list(body = '[{"a": 1, "b": 2, "c": 3, "d": 4}]', type = "text/plain", status = 415, class = "mivela_content_type_error",
       text = "sent as 'text/plain'")
)

# Values at the limits of every element type, as the body sends them and as the answer must
# give them back, text for text (`back`: the answer's own shortest texts).
exact_columns <- list(
  f64 = list(sent = "[[1.0000000000000002, 5e-324], [-1.7976931348623157e308, 0.1]]",
             back = "[[1.0000000000000002,5e-324],[-1.7976931348623157e+308,0.1]]"),
  f16 = list(sent = "[65504, 5.960464477539063e-8]", back = "[65504,5.9604645e-08]"),
  bf16 = list(sent = "[3.3895313892515355e38, -0.0078125]", back = "[3.3895314e+38,-0.0078125]"),
  i8 = list(sent = "[-128, 127]", back = "[-128,127]"),
  i16 = list(sent = "[-32768, 32767]", back = "[-32768,32767]"),
  i32 = list(sent = "[-2147483647, 2147483647]", back = "[-2147483647,2147483647]"),
  i64 = list(sent = "[[9223372036854775807, -9223372036854775807], [9007199254740993, -9007199254740993]]",
             back = "[[9223372036854775807,-9223372036854775807],[9007199254740993,-9007199254740993]]"),
  u8 = list(sent = "[0, 255]", back = "[0,255]"),
  u16 = list(sent = "[0, 65535]", back = "[0,65535]"),
  u32 = list(sent = "[4294967295, 4294967294]", back = "[4294967295,4294967294]"),
  u64 = list(sent = "[9223372036854775807, 18014398509481985]", back = "[9223372036854775807,18014398509481985]"),
  flag = list(sent = "[[true, false], [false, true]]", back = "[[true,false],[false,true]]"),
  text = list(sent = '[["a", "\\u00e9t\\u00e9"], ["", "\\"q\\""]]', back = '[["a","\u00e9t\u00e9"],["","\\"q\\""]]')
)
exact_float32 <- list(sent = "[3.4028234663852886e38, 1.401298464324817e-45, 0.1, 16777216, -1.1754943508222875e-38]",
                      back = "[3.4028235e+38,1e-45,0.1,1.6777216e+07,-1.1754944e-38]")

# The limits an API at `url` (serving with max_bytes = 2e6) holds a request's headers to: a body
# of 100 MB refused with 413 within 100 ms of its headers, before it is sent; a chunked body,
# which has no length, with 411.
expect_header_limits <- function(url) {
  port <- as.integer(sub(".*:", "", url))
  elapsed <- vapply(1:5, function(i) {
    con <- socketConnection("127.0.0.1", port, blocking = FALSE, open = "r+b")
    on.exit(close(con))
    started <- Sys.time()
    writeLines(c("POST /predict HTTP/1.1", "Host: 127.0.0.1", "Content-Type: application/json",
                 "Content-Length: 100000000", "", ""), con, sep = "\r\n")
    # Polled, so that a server waiting for the body fails the test instead of hanging it.
    repeat {
      status <- readLines(con, n = 1L)
      if (length(status) || Sys.time() - started > 10) break
      Sys.sleep(0.001)
    }
    took <- as.numeric(Sys.time() - started, units = "secs")
    expect_match(status, "^HTTP/1.1 413", label = "status line")
    took
  }, 0)
  # The best of five, as a busy machine may delay any one.
  expect_lt(min(elapsed), 0.1)
  chunked <- curl::new_handle(customrequest = "POST", readfunction = local({
    sent <- FALSE
    function(n) if (sent) raw() else { sent <<- TRUE; charToRaw("[]") }
  }), upload = TRUE)
  curl::handle_setheaders(chunked, "Content-Type" = "application/json", "Transfer-Encoding" = "chunked")
  answer <- curl::curl_fetch_memory(paste0(url, "/predict"), handle = chunked)
  expect_identical(answer$status_code, 411L)
  expect_identical(answer_of(rawToChar(answer$content))$class, "mivela_length_required_error")
}
