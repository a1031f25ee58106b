# serve(engine = "native"): the httpuv engine's answers, byte for byte, from the native library's
# own threads; the server's handle; and the limits a production server has, under slow, many and
# long requests.

skip_without_native <- function() {
  skip_without_packages()
  if (!native_server_built()) {
    if (nzchar(Sys.getenv("MIVELA_REQUIRE_RUNTIME"))) stop("these tests need mivela built with libmicrohttpd and simdjson")
    skip("mivela was built without the native server")
  }
}

# A native server of `model` in this process, on a free port, closed when the calling test ends.
native_api <- function(model, ..., envir = parent.frame()) {
  session <- onnx_session(model, threads = 1)
  server <- serve(session, engine = "native", port = 0, quiet = TRUE, ...)
  withr::defer(close(server), envir = envir)
  list(server = server, session = session, url = server_url(server), port = server_state(server)$port)
}

# The httpuv engine's own app (R/serve.R's api_app()) answering `body` as serve() would.
httpuv_answer <- function(app, path, method = "GET", body = raw(), type = "application/json") {
  bytes <- if (is.raw(body)) body else charToRaw(enc2utf8(as.character(body)))
  answer <- app$call(list(PATH_INFO = path, REQUEST_METHOD = method, CONTENT_LENGTH = as.character(length(bytes)),
                          HTTP_CONTENT_TYPE = type, rook.input = list(read = function() bytes)))
  # serve()'s app answers with the JSON's bytes, which httpuv sends as they are.
  answer$body <- json_text(answer$body)
  answer
}

# A request on a connection of its own, with any method.
native_http <- function(url, method = "GET", body = NULL, type = "application/json") {
  handle <- curl::new_handle(customrequest = method, fresh_connect = TRUE, forbid_reuse = TRUE, timeout = 30)
  if (!is.null(body)) {
    curl::handle_setopt(handle, copypostfields = if (is.raw(body)) body else charToRaw(enc2utf8(body)))
    curl::handle_setheaders(handle, "Content-Type" = type)
  }
  response <- curl::curl_fetch_memory(url, handle = handle)
  list(status = response$status_code, type = response$type, body = rawToChar(response$content))
}

# The bodies of the suite, per model, with the row limit they are served with.
engine_suites <- function() {
  iris_rows <- iris[c(1, 51), 1:4]
  good <- list(list(body = jsonlite::toJSON(iris_rows, digits = NA)),
               list(body = jsonlite::toJSON(as.list(iris_rows), digits = NA)),
               list(body = jsonlite::toJSON(list(X = unname(as.matrix(iris_rows))), digits = NA)),
               list(body = '{"Sepal.Length": 5.1, "Sepal.Width": 3.5, "Petal.Length": 1.4, "Petal.Width": 0.2}'),
               list(body = '[{"X": [5.1, 3.5, 1.4, 0.2]}, {"X": [6, 2.2, 5, 1.5]}]'),
               list(body = '{"X": [5.1, 3.5, 1.4]}'))
  exact <- paste0("{", paste0('"', names(exact_columns), '": ', vapply(exact_columns, `[[`, "", "sent"), collapse = ", "), "}")
  rows <- data.frame(sepal_length = c(5.1, 6), sepal_width = c(3.5, 2.2), species = c("setosa", "virginica"))
  tabular <- list(rows, rows[c("sepal_length", "species")], cbind(rows, petal = 1), transform(rows, species = 1:2),
                  transform(rows, species = c("setosa", NA)))
  # The content types JSON may be sent as, and some it may not.
  types <- lapply(c("application/json; charset=utf-8", "Application/JSON", "application/vnd.api+json", "application/+json",
                    "text/json", "application/jsonx", "application/x-www-form-urlencoded"),
                  function(type) list(body = good[[1L]]$body, type = type))
  list(
    list(model = iris_path(), max_rows = 2, bodies = c(good, bad_bodies, types)),
    list(model = system.file("extdata", "iris_tree.onnx", package = "mivela"), max_rows = 10, bodies = good),
    list(model = test_path("fixtures", "typed_identity.onnx"), max_rows = 10, bodies = list(list(body = exact))),
    list(model = test_path("fixtures", "identity.onnx"), max_rows = 10,
         bodies = list(list(body = paste0('{"x": ', exact_float32$sent, "}")))),
    list(model = test_path("fixtures", "tabular_columns.onnx"), max_rows = 10,
         bodies = lapply(tabular, function(frame) list(body = jsonlite::toJSON(frame, na = "null"))))
  )
}

test_that("both engines answer one suite of bodies alike, value for value", {
  skip_without_native()
  for (suite in engine_suites()) {
    api <- native_api(suite$model, max_rows = suite$max_rows)
    app <- api_app(api_scorer(api$session, max_rows = suite$max_rows), NULL, "/predict")
    for (case in suite$bodies) {
      label <- paste(basename(suite$model), substr(paste(case$body, collapse = " "), 1, 60))
      type <- case$type %||% "application/json"
      expected <- httpuv_answer(app, "/predict", "POST", case$body, type)
      native <- native_http(paste0(api$url, "/predict"), "POST", case$body, type)
      expect_identical(native$status, expected$status, label = label)
      expect_identical(native$type, "application/json", label = label)
      # Where the parser itself refuses, each engine words its parser's reason: the rest is the same.
      if (startsWith(answer_of(expected$body)$message %||% "", "The request body is not JSON: [Loc")) {
        refused <- answer_of(native$body)
        expect_identical(refused[c("error", "class")], answer_of(expected$body)[c("error", "class")], label = label)
        expect_match(refused$message, "^The request body is not JSON: ", label = label)
      } else {
        expect_identical(native$body, expected$body, label = label)
      }
    }
    for (case in list(list("/health", "GET"), list("/inputs", "GET"), list("/nowhere", "GET"), list("/predict", "GET"),
                      list("/health", "POST"))) {
      expected <- httpuv_answer(app, case[[1L]], case[[2L]])
      native <- native_http(paste0(api$url, case[[1L]]), case[[2L]])
      expect_identical(native[c("status", "body")], expected[c("status", "body")], label = paste(case[[2L]], case[[1L]]))
    }
  }
})

test_that("models the native server cannot carry are refused at serve(), naming why", {
  skip_without_native()
  cases <- list(list(model = "nchw_conv.onnx", text = "has 4 dimensions"),
                list(model = "map_input.onnx", text = "is a Map("))
  for (case in cases) {
    session <- onnx_session(test_path("fixtures", case$model), threads = 1)
    refusal <- expect_error(serve(session, engine = "native", port = 0, quiet = TRUE), class = "mivela_unsupported_type_error",
                            label = case$model)
    expect_match(conditionMessage(refusal), case$text, fixed = TRUE, label = case$model)
    expect_match(conditionMessage(refusal), 'engine = "httpuv"', fixed = TRUE, label = case$model)
  }
  expect_error(serve(onnx_session(iris_path()), engine = "native", threads = 0), class = "mivela_option_error")
})

test_that("a model of a fixed batch scores one batch a request", {
  skip_without_native()
  api <- native_api(test_path("fixtures", "fixed_batch_3.onnx"))
  x <- matrix(c(1, 2, 3, 4, 5, 6), 3)
  scored <- native_http(paste0(api$url, "/predict"), "POST", jsonlite::toJSON(list(x = x)))
  expect_identical(scored$status, 200L)
  expect_identical(as_float(answer_of(scored$body)$y), predict(api$session, x))
  refused <- answer_of(native_http(paste0(api$url, "/predict"), "POST", jsonlite::toJSON(list(x = x[1:2, ])))$body)
  expect_identical(refused$class, "mivela_input_validation_error")
  expect_match(refused$message, "takes batches of 3 rows; the body has 2", fixed = TRUE)
})

test_that("the server returns at once, prints its address and counters, and stops on close() or when collected", {
  skip_without_native()
  api <- native_api(iris_path())
  # R is free: this process itself sends the requests.
  expect_identical(native_http(paste0(api$url, "/health"))$status, 200L)
  expect_identical(native_http(paste0(api$url, "/predict"), "POST", jsonlite::toJSON(iris[1:3, 1:4]))$status, 200L)
  expect_identical(native_http(paste0(api$url, "/predict"), "POST", "[]")$status, 400L)
  printed <- capture.output(print(api$server))
  expect_match(printed[[1L]], paste0("native, at ", api$url), fixed = TRUE)
  expect_match(printed[[2L]], "requests answered: 3 (1 scored, 1 refused, 0 failed)", fixed = TRUE)

  # Its session cannot be closed under it; once the server is closed, it can.
  expect_error(close(api$session), class = "mivela_session_in_use_error")
  expect_identical(native_http(paste0(api$url, "/health"))$status, 200L)
  close(api$server)
  expect_error(native_http(paste0(api$url, "/health")), "onnect")
  expect_output(print(api$server), "stopped")
  close(api$server)  # again: nothing
  expect_null(close(api$session))

  # A server nobody holds is stopped when R collects it, and its session can be closed then.
  session <- onnx_session(iris_path(), threads = 1)
  url <- NULL
  local({
    server <- serve(session, engine = "native", port = 0, quiet = TRUE)
    url <<- server_url(server)
  })
  expect_identical(native_http(paste0(url, "/health"))$status, 200L)
  gc(full = TRUE)
  expect_error(native_http(paste0(url, "/health")), "onnect")
  expect_null(close(session))
})

test_that("serve(block = TRUE) waits, and an interrupt stops the server", {
  skip_without_native()
  port <- httpuv::randomPort(host = "127.0.0.1")
  process <- callr::r_bg(function(model, port) {
    tryCatch(mivela::serve(mivela::onnx_session(model, threads = 1), engine = "native", port = port, block = TRUE, quiet = TRUE),
             interrupt = function(e) cat("interrupted\n"))
    Sys.sleep(60)
  }, args = list(model = iris_path(), port = port), libpath = .libPaths(), supervise = TRUE)
  withr::defer(process$kill())
  url <- sprintf("http://127.0.0.1:%d/health", port)
  deadline <- Sys.time() + 60
  while (!isTRUE(tryCatch(native_http(url)$status == 200L, error = function(e) FALSE))) {
    if (!process$is_alive() || Sys.time() > deadline) stop("the server did not start: ", paste(process$read_all_error_lines(), collapse = "\n"))
    Sys.sleep(0.1)
  }
  process$interrupt()
  deadline <- Sys.time() + 10
  while (!any(process$read_output_lines() == "interrupted") && Sys.time() < deadline) process$poll_io(200)
  expect_true(process$is_alive())  # the script goes on, its server stopped
  expect_error(native_http(url), "onnect")
})

test_that("a body over max_bytes is refused from its headers, a chunked one asks for a length", {
  skip_without_native()
  api <- native_api(iris_path(), max_bytes = 2e6)
  expect_header_limits(api$url)
})

test_that("a request past timeout gets 503 within the limit while /health answers, and the session scores on", {
  skip_without_native()
  api <- native_api(test_path("fixtures", "long_loop.onnx"), timeout = 1)  # about 5,000 steps a second
  requests <- concurrent_requests()
  long <- requests$start(paste0(api$url, "/predict"), '{"steps": [1e8]}')
  health <- vapply(1:8, function(i) {
    requests$wait(0.05)
    seconds_of(paste0(api$url, "/health"))
  }, 0)
  expect_lt(stats::median(health), 0.05, label = "median seconds of /health during the run")
  requests$wait(10)
  answer <- requests$answers()[[long]]
  expect_identical(answer$status, 503L)
  expect_lt(answer$seconds, 1 + 1)
  refusal <- answer_of(answer$body)
  expect_identical(refusal$class, "mivela_timeout_error")
  expect_match(refusal$message, "time limit of 1 s (timeout): its run was stopped", fixed = TRUE)
  short <- native_http(paste0(api$url, "/predict"), "POST", '{"steps": [40]}')
  expect_identical(short$status, 200L)
  expect_identical(as_float(answer_of(short$body)$y), predict(api$session, 40))
})

test_that("keep-alive requests are answered at once, and idle connections are closed after io_timeout", {
  skip_without_native()
  api <- native_api(iris_path(), io_timeout = 1)
  handle <- curl::new_handle()
  body <- charToRaw(as.character(jsonlite::toJSON(iris[1, 1:4])))
  curl::handle_setopt(handle, customrequest = "POST", postfields = body)
  curl::handle_setheaders(handle, "Content-Type" = "application/json")
  seconds <- vapply(1:20, function(i) {
    started <- Sys.time()
    expect_identical(curl::curl_fetch_memory(paste0(api$url, "/predict"), handle = handle)$status_code, 200L)
    as.double(Sys.time() - started, units = "secs")
  }, 0)
  # One connection for all of them, and no wait for the client's delayed acknowledgement (40 ms).
  expect_identical(server_state(api$server)$connections, 1)
  expect_lt(stats::median(seconds[-1L]), 0.02)
  # A client that sent half its headers is hung up on once it has been idle io_timeout seconds.
  con <- socketConnection("127.0.0.1", api$port, blocking = TRUE, open = "r+b", timeout = 10)
  on.exit(close(con))
  writeBin(charToRaw("GET /health HTTP/1.1\r\nHost: 127.0"), con)
  started <- Sys.time()
  read <- readBin(con, "raw", 100)
  expect_length(read, 0L)
  expect_lt(as.double(Sys.time() - started, units = "secs"), 5)
})

# A python3 process holding `count` connections to `port` (hold_connections.py says how); it lets
# go when the calling test ends. Its lines of output, the process as attribute "process".
hold_connections <- function(port, count, mode, envir = parent.frame()) {
  python <- if (file.exists("/usr/bin/python3")) "/usr/bin/python3" else Sys.which("python3")
  if (!nzchar(python)) skip("python3 is not installed")
  process <- processx::process$new(python, c(test_path("hold_connections.py"), port, count, mode),
                                   stdin = "|", stdout = "|", stderr = "|", cleanup = TRUE)
  withr::defer(process$kill(), envir = envir)
  deadline <- Sys.time() + 60
  lines <- character()
  while (!any(startsWith(lines, "ready")) && Sys.time() < deadline && process$is_alive()) {
    process$poll_io(200)
    lines <- c(lines, process$read_output_lines())
  }
  if (!any(startsWith(lines, "ready"))) stop("the clients could not connect: ", paste(process$read_all_error_lines(), collapse = "\n"))
  structure(lines, process = process)
}

test_that("400 slow clients with partial bodies and 400 with partial headers do not hold /health", {
  skip_without_native()
  skip_without_packages(c("plumber", "jsonlite", "curl", "processx"))
  api <- native_api(iris_path(), io_timeout = 60)
  before <- vapply(1:5, function(i) seconds_of(paste0(api$url, "/health")), 0)
  hold_connections(api$port, 400, "body")
  hold_connections(api$port, 400, "headers")
  # Connected once the kernel has them; the server takes them from its queue right after.
  deadline <- Sys.time() + 10
  while (server_state(api$server)$connections < 800 && Sys.time() < deadline) Sys.sleep(0.05)
  expect_gte(server_state(api$server)$connections, 800)
  during <- vapply(1:20, function(i) seconds_of(paste0(api$url, "/health")), 0)
  cat(sprintf("\n/health: median %.1f ms before, %.1f ms (longest %.1f ms) with 800 slow clients\n",
              1000 * stats::median(before), 1000 * stats::median(during), 1000 * max(during)))
  expect_lt(stats::median(during), 0.05, label = "median seconds of /health with 800 slow clients")
  expect_lt(max(during), 0.5, label = "longest /health with 800 slow clients")
  expect_identical(native_http(paste0(api$url, "/predict"), "POST", jsonlite::toJSON(iris[1, 1:4]))$status, 200L)
})

test_that("2,000 concurrent connections are answered, and the bound on open connections holds", {
  skip_without_native()
  skip_without_packages(c("plumber", "jsonlite", "curl", "processx"))
  # This process holds the server's end of every connection.
  limit <- as.numeric(system("ulimit -n", intern = TRUE))
  if (!is.na(limit) && limit < 2200) {
    hard <- as.numeric(system("ulimit -Hn", intern = TRUE))
    if (!is.na(hard) && hard < 2200) skip(sprintf("the open-file limit is %.0f, under the 2,200 the test needs", hard))
    skip("the open-file limit of this process is under 2,200: run the tests with `ulimit -n 4096`")
  }
  api <- native_api(iris_path(), max_connections = 2100)
  lines <- hold_connections(api$port, 2000, "served")
  expect_identical(grep("^answered", lines, value = TRUE), "answered 2000 2000")
  expect_identical(seconds_of(paste0(api$url, "/health")) < 1, TRUE)
  close(api$server)

  # At its bound the server takes no more connections until one closes: they wait in the queue.
  bounded <- native_api(iris_path(), max_connections = 20)
  holders <- hold_connections(bounded$port, 20, "headers")
  expect_error(curl::curl_fetch_memory(paste0(bounded$url, "/health"), handle = curl::new_handle(timeout = 2)), "Timeout")
  attr(holders, "process")$kill()
  expect_identical(native_http(paste0(bounded$url, "/health"))$status, 200L)
})

test_that("refused bodies leave the native server's memory where it was", {
  skip_without_native()
  if (nzchar(Sys.getenv("MIVELA_SANITIZED"))) skip("resident memory says nothing under AddressSanitizer's quarantine")
  api <- start_api(function(port, model) {
    server <- mivela::serve(mivela::onnx_session(model, threads = 1), engine = "native", port = port, max_bytes = 2e6, quiet = TRUE)
    repeat Sys.sleep(1)
  }, list(model = iris_path()))
  rss <- function() api$process$get_memory_info()[["rss"]] / 2^20
  sizes <- c(1e3, 1e4, 1e5, 1e6)
  kinds <- list(
    deep = function(n) paste0(strrep("[", n %/% 2), strrep("]", n %/% 2)),
    nul = function(n) c(charToRaw(paste0('[{"a": "', strrep("x", n - 20))), as.raw(0), charToRaw('"}]')),
    utf8 = function(n) c(charToRaw(paste0('[{"a": "', strrep("x", n - 20))), as.raw(0xc3), charToRaw('"}]')),
    text = function(n) paste0('[{"a": "', strrep("x", n - 20), '", "b": 1, "c": 1, "d": 1}]')
  )
  bodies <- unlist(lapply(sizes, function(n) lapply(kinds, function(kind) {
    body <- kind(n)
    if (is.raw(body)) body else charToRaw(body)
  })), recursive = FALSE)
  pool <- curl::new_pool(host_con = 8)
  send_all <- function(count) {
    statuses <- integer()
    for (i in seq_len(count)) {
      handle <- curl::new_handle(url = paste0(api$url, "/predict"), customrequest = "POST",
                                 postfields = bodies[[(i - 1L) %% length(bodies) + 1L]])
      curl::handle_setheaders(handle, "Content-Type" = "application/json")
      curl::multi_add(handle, pool = pool, done = function(r) statuses[[length(statuses) + 1L]] <<- r$status_code,
                      fail = function(e) statuses[[length(statuses) + 1L]] <<- 0L)
      if (i %% 8L == 0L) curl::multi_run(pool = pool)
    }
    curl::multi_run(pool = pool)
    statuses
  }
  # Warm-up: eight bodies at a time of up to 1 MB, each thread's first allocations at that size.
  expect_identical(unique(send_all(480)), 400L)
  before <- rss()
  statuses <- send_all(10000)
  after <- rss()
  cat(sprintf("\nnative server RSS before %.1f MB, after 10,000 refused bodies %.1f MB\n", before, after))
  expect_identical(length(statuses), 10000L)
  expect_true(all(statuses == 400L))
  expect_lt(after - before, 20)
})

test_that("the server's routine refuses settings serve() would not make, as a classed error", {
  skip_without_native()
  session <- onnx_session(iris_path())
  start <- function(plan, options = list()) mivela:::call_native(.Call(mivela:::mivela_server_start, session, plan, options))
  inputs <- list(name = "x", element_type = "Float32", dims = list(c(NaN, 4)), shown = "Float32 [N, 4]")
  bad_plans <- list(NULL, list(), list(inputs = NULL), list(inputs = list(name = 1)), list(inputs = list(name = c("x", "y"))),
                    list(inputs = utils::modifyList(inputs, list(dims = list("4")))),
                    list(inputs = utils::modifyList(inputs, list(shown = character()))))
  for (plan in bad_plans) expect_error(start(plan), class = "mivela_error", info = deparse(plan))
  # The session the refused starts were given scores on.
  expect_no_error(predict(session, matrix(1, 2, 4)))
})
