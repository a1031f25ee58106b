# The HTTP API: bodies scored as predict() scores them, bodies that do not fit the model
# answered with 400 or 413 and the package's classed error, and a served API that answers them
# all and keeps serving.

test_that("bodies that do not fit the model get 400 or 413 with the classed error", {
  skip_without_packages()
  session <- onnx_session(iris_path(), threads = 1)
  for (case in bad_bodies) {
    label <- substr(paste(case$body, collapse = " "), 1, 60)
    scored <- score_body(session, case$body, max_rows = 2, type = case$type %||% "application/json")
    answer <- answer_of(scored)
    expect_identical(attr(scored, "status"), as.integer(case$status), label = label)
    expect_identical(answer$class, case$class, label = label)
    expect_match(answer$message, case$text, fixed = TRUE, label = label)
    expect_match(answer$error, paste0("^", case$status, " - "), label = label)
  }
})

test_that("serve()'s own app answers every body as onnx_api()'s router does, and other paths as plumber", {
  skip_without_packages()
  session <- onnx_session(iris_path(), threads = 1)
  app <- api_app(api_scorer(session, max_rows = 2), NULL, "/predict")
  call_app <- function(path, method = "GET", body = raw(), type = "application/json") {
    bytes <- if (is.raw(body)) body else charToRaw(enc2utf8(as.character(body)))
    app$call(list(PATH_INFO = path, REQUEST_METHOD = method, CONTENT_LENGTH = as.character(length(bytes)),
                  HTTP_CONTENT_TYPE = type, rook.input = list(read = function() bytes)))
  }
  good <- list(body = jsonlite::toJSON(iris[c(1, 51), 1:4], digits = NA))
  for (case in c(list(good), bad_bodies)) {
    label <- substr(paste(case$body, collapse = " "), 1, 60)
    type <- case$type %||% "application/json"
    expected <- score_body(session, case$body, max_rows = 2, type = type)
    answer <- call_app("/predict", "POST", case$body, type)
    expect_identical(answer$status, attr(expected, "status"), label = label)
    expect_identical(json_text(answer$body), as.character(expected), label = label)
    expect_identical(answer$headers$`Content-Type`, "application/json", label = label)
  }
  expect_identical(answer_of(call_app("/health")$body)$status, "ok")
  expect_identical(answer_of(call_app("/inputs")$body)$dims[[1L]], c(NA, 4L))
  for (case in list(list("/nowhere", "GET", 404L), list("/predict", "GET", 405L), list("/health", "POST", 405L))) {
    expect_identical(call_app(case[[1L]], case[[2L]])$status, case[[3L]], label = paste(case[[2L]], case[[1L]]))
  }
})

test_that("the scan of a body's bytes finds its depth outside texts, NUL characters and integers beyond 32 bits", {
  skip_without_runtime()
  cases <- list(
    list(body = '[{"a": [1, [2]]}]', depth = 4L),
    list(body = '[{"a": "[[[{{{"}]', depth = 2L),
    list(body = '[{"a\\"": "[[["}]', depth = 2L),  # an escaped quote does not end the text
    list(body = '["\\\\", [[1]]]', depth = 3L),  # an escaped backslash does not escape the quote
    list(body = "]][[", depth = 0L),
    list(body = c(charToRaw("[1,"), as.raw(0), charToRaw("2]")), depth = 1L, nul_byte = TRUE),
    list(body = '["a\\u0000"]', depth = 1L, nul_escape = TRUE),
    list(body = '["a\\\\u0000"]', depth = 1L),  # a backslash, then the text u0000
    list(body = "[1234567890]", depth = 1L, big_integer = TRUE),
    list(body = "[-9007199254740993]", depth = 1L, big_integer = TRUE),
    list(body = "[123456789, 0.1234567890, 1e1234567890, 1234567890.5, 12345678901e2]", depth = 1L)
  )
  for (case in cases) {
    body <- if (is.raw(case$body)) case$body else charToRaw(case$body)
    expected <- list(depth = case$depth, nul_byte = isTRUE(case$nul_byte), nul_escape = isTRUE(case$nul_escape),
                     big_integer = isTRUE(case$big_integer))
    expect_identical(body_facts(body), expected, label = rawToChar(body[body != as.raw(0)]))
  }
})

test_that("records, columns and whole inputs score as predict() does", {
  skip_without_packages()
  session <- onnx_session(iris_path(), threads = 1)
  X <- as.matrix(iris[c(1, 51, 101), 1:4])
  expected <- unname(predict(session, X))
  bodies <- c(records = jsonlite::toJSON(iris[c(1, 51, 101), 1:4]),
              columns = jsonlite::toJSON(as.list(iris[c(1, 51, 101), 1:4]), digits = NA),
              input = jsonlite::toJSON(list(X = unname(X)), digits = NA),
              input_records = jsonlite::toJSON(lapply(1:3, function(i) list(X = unname(X[i, ]))), digits = NA))
  for (form in names(bodies)) {
    scored <- score_body(session, bodies[[form]])
    expect_identical(attr(scored, "status"), 200L, label = form)
    # Float32 probabilities, written with the shortest text that reads back to the same float.
    expect_identical(as_float(answer_of(scored)$probabilities), expected, label = form)
  }
})

test_that("inputs taken by name, text among them, and a classifier's outputs as records", {
  skip_without_packages()
  tabular <- onnx_session(test_path("fixtures", "tabular_columns.onnx"), threads = 1)
  rows <- data.frame(sepal_length = c(5.1, 6), sepal_width = c(3.5, 2.2), species = c("setosa", "virginica"))
  scored <- score_body(tabular, jsonlite::toJSON(rows))
  expect_identical(attr(scored, "status"), 200L)
  expect_equal(c(answer_of(scored)$score), c(5.1 + 35 + 100, 6 + 22 + 300), tolerance = 1e-6)

  refused <- list(
    list(rows = rows[c("sepal_length", "species")], text = "missing 'sepal_width'"),
    list(rows = cbind(rows, petal = 1), text = "not taken by the model 'petal'"),
    list(rows = transform(rows, species = 1:2), text = "Field 'species' must hold text"),
    list(rows = transform(rows, species = c("setosa", NA)), text = "species")
  )
  for (case in refused) {
    answer <- answer_of(score_body(tabular, jsonlite::toJSON(case$rows, na = "null")))
    expect_identical(answer$class, "mivela_input_validation_error", label = case$text)
    expect_match(answer$message, case$text, fixed = TRUE, label = case$text)
  }

  tree <- onnx_session(system.file("extdata", "iris_tree.onnx", package = "mivela"), threads = 1)
  answer <- answer_of(score_body(tree, jsonlite::toJSON(iris[c(1, 51, 120), 1:4])))
  expected <- predict(tree, as.matrix(iris[c(1, 51, 120), 1:4]))
  expect_equal(answer$label, unname(c(expected$label)))
  expect_named(answer$probabilities, colnames(expected$probabilities))
  expect_equal(as_float(as.matrix(answer$probabilities)), unname(expected$probabilities), tolerance = 0, ignore_attr = TRUE)

  # One row still gives arrays, of one value and of one row.
  one <- answer_of(score_body(onnx_session(iris_path(), threads = 1), jsonlite::toJSON(iris[1, 1:4])))
  expect_identical(dim(one$probabilities), c(1L, 3L))
  expect_length(answer_of(score_body(tree, jsonlite::toJSON(iris[1, 1:4])))$label, 1L)
  expect_match(score_body(tree, jsonlite::toJSON(iris[1, 1:4])), '"label":[0]', fixed = TRUE)
})

test_that("a limit of rows that is not a whole number is refused when the API is built", {
  skip_without_packages()
  session <- onnx_session(iris_path(), threads = 1)
  for (limit in list(0, 1.5, NA, "10", c(1, 2))) {
    expect_error(onnx_api(plumber::pr(), session, max_rows = limit), class = "mivela_option_error")
  }
})

test_that("the served API scores, describes its inputs, refuses bad bodies and keeps serving, and prints nothing", {
  skip_without_packages()
  session <- onnx_session(iris_path(), threads = 1)
  # Scoring on a worker, and in the API's own process, where yyjsonr's report of a body it
  # cannot parse would reach the output.
  for (workers in c(1, 0)) {
    api <- start_api(function(port, model, max_rows, workers) {
      mivela::serve(mivela::onnx_session(model, threads = 1), port = port, max_rows = max_rows, workers = workers, quiet = TRUE)
    }, list(model = iris_path(), max_rows = 2, workers = workers))

    health <- http(paste0(api$url, "/health"))
    expect_identical(answer_of(health$body)$status, "ok")
    inputs <- answer_of(http(paste0(api$url, "/inputs"))$body)
    expect_identical(inputs$name, "X")
    expect_identical(inputs$element_type, "Float32")

    good <- http(paste0(api$url, "/predict"), jsonlite::toJSON(iris[c(1, 51), 1:4]))
    expect_identical(good$status, 200L)
    expect_match(good$type, "application/json")
    expect_identical(as_float(answer_of(good$body)$probabilities), unname(predict(session, as.matrix(iris[c(1, 51), 1:4]))))

    for (case in bad_bodies) {
      label <- sprintf("%s, workers = %d", substr(paste(case$body, collapse = " "), 1, 60), workers)
      refused <- http(paste0(api$url, "/predict"), case$body, type = case$type %||% "application/json")
      expect_identical(refused$status, as.integer(case$status), label = label)
      expect_match(refused$type, "application/json", label = label)
      expect_identical(answer_of(refused$body)$class, case$class, label = label)
    }
    expect_true(api$process$is_alive())
    expect_identical(http(paste0(api$url, "/predict"), jsonlite::toJSON(iris[2, 1:4]))$status, 200L)
    expect_identical(api$process$read_output(), "", label = sprintf("the API's output, workers = %d", workers))
    api$process$kill()
  }
})

test_that("the API the package ships for the iris model builds and scores", {
  skip_without_packages()
  router <- plumber::plumb_api("mivela", "iris")
  paths <- vapply(router$endpoints[[1]], function(endpoint) endpoint$path, "")
  expect_setequal(paths, c("/health", "/inputs", "/predict"))
  # The session it loaded, scoring a flower through the endpoint's own handler.
  answer <- answer_of(score_body(NULL, jsonlite::toJSON(iris[1, 1:4]), router = router))
  expect_equal(answer$probabilities, unname(iris_probabilities(as.matrix(iris[1, 1:4]))), tolerance = 1e-5)
})

test_that("a request past timeout gets 503 within the limit; with a worker /health answers meanwhile", {
  skip_without_packages(c("plumber", "jsonlite", "curl", "mirai", "promises"))
  model <- fixture("long_loop.onnx")  # a run of `steps` steps, about 5,000 a second
  session <- onnx_session(model, threads = 1)
  for (workers in c(1, 0)) {
    api <- start_api(function(port, model, workers) {
      mivela::serve(mivela::onnx_session(model, threads = 1), port = port, timeout = 2, workers = workers, quiet = TRUE)
    }, list(model = normalizePath(model), workers = workers))
    requests <- concurrent_requests()
    # Two runs of hours: the second waits for the first's worker, its limit counted from when it came.
    long <- c(requests$start(paste0(api$url, "/predict"), '{"steps": [1e8]}'),
              if (workers) requests$start(paste0(api$url, "/predict"), '{"steps": [1e8]}'))
    if (workers) {
      health <- vapply(1:10, function(i) {
        requests$wait(0.1)
        seconds_of(paste0(api$url, "/health"))
      }, 0)
      expect_lt(stats::median(health), 0.05, label = "median seconds of /health during the run")
      expect_lt(max(health), 1, label = "longest /health during the run")
    }
    requests$wait(10)
    for (answer in requests$answers()[long]) {
      expect_identical(answer$status, 503L, label = sprintf("workers = %d", workers))
      expect_lt(answer$seconds, 2 + 1, label = sprintf("seconds to the 503, workers = %d", workers))
      refusal <- answer_of(answer$body)
      expect_identical(refusal$class, "mivela_timeout_error")
      expect_identical(refusal$error, "503 - Service unavailable")
      expect_match(refusal$message, "time limit of 2 s (timeout)", fixed = TRUE)
    }
    # The session scores on, as predict() here scores.
    short <- http(paste0(api$url, "/predict"), '{"steps": [40]}')
    expect_identical(short$status, 200L)
    expect_identical(as_float(answer_of(short$body)$y), predict(session, 40))
    api$process$kill()
  }
})

test_that("requests that wait for a worker hold none of R's connections: 150 at once are all scored", {
  skip_without_packages(c("plumber", "jsonlite", "curl", "mirai", "promises"))
  model <- fixture("long_loop.onnx")  # 100 steps, some 20 ms a request: all 150 wait at once
  api <- start_api(function(port, model) mivela::serve(mivela::onnx_session(model, threads = 1), port = port, quiet = TRUE),
                   list(model = normalizePath(model)))
  pool <- curl::new_pool(total_con = 200, host_con = 200)
  answers <- character()
  for (i in 1:150) {
    handle <- curl::new_handle(url = paste0(api$url, "/predict"), customrequest = "POST", postfields = '{"steps": [100]}')
    curl::handle_setheaders(handle, "Content-Type" = "application/json")
    curl::multi_add(handle, pool = pool, done = function(response) {
      answers[[length(answers) + 1L]] <<- paste(response$status_code, rawToChar(response$content))
    }, fail = function(message) answers[[length(answers) + 1L]] <<- paste("failed:", message))
  }
  curl::multi_run(timeout = 60, pool = pool)
  expect_length(answers, 150L)
  # httpuv's own answer when R is out of connections is a 500 in text: "An exception occurred."
  expect_identical(unique(sub(" .*", "", answers)), "200", label = paste(unique(answers), collapse = "; "))
})

test_that("behind the nginx the package ships, three APIs answer, and slow clients do not hold /health", {
  skip_without_packages(c("plumber", "jsonlite", "curl", "mirai", "promises", "processx"))
  apis <- list()
  for (i in 1:3) {
    apis[[i]] <- start_api(function(port, model) mivela::serve(mivela::onnx_session(model, threads = 1), port = port, quiet = TRUE),
                           list(model = iris_path()))
  }
  port_of <- function(url) as.integer(sub(".*:", "", url))
  url <- start_nginx(vapply(apis, function(api) port_of(api$url), 0L))

  expect_identical(answer_of(http(paste0(url, "/health"))$body)$status, "ok")
  expect_identical(answer_of(http(paste0(url, "/inputs"))$body)$name, "X")
  session <- onnx_session(iris_path(), threads = 1)
  for (i in 1:6) {  # over every process
    good <- http(paste0(url, "/predict"), jsonlite::toJSON(iris[c(i, 50 + i), 1:4]))
    expect_identical(good$status, 200L)
    expect_identical(as_float(answer_of(good$body)$probabilities), unname(predict(session, as.matrix(iris[c(i, 50 + i), 1:4]))))
  }
  refused <- http(paste0(url, "/predict"), '[{"a": 1, "b": 2, "c": 3}]')
  expect_identical(refused$status, 400L)
  expect_identical(answer_of(refused$body)$class, "mivela_input_validation_error")
  expect_identical(http(paste0(url, "/predict"), charToRaw(strrep(" ", 17e6)))$status, 413L)  # nginx's own limit

  before <- vapply(1:5, function(i) seconds_of(paste0(url, "/health")), 0)
  hold_slow_clients(port_of(url), 400)
  during <- vapply(1:10, function(i) seconds_of(paste0(url, "/health")), 0)
  expect_lt(stats::median(during), stats::median(before) + 0.1, label = "median seconds of /health with 400 slow clients")
  expect_lt(max(during), 1, label = "longest /health with 400 slow clients")

  # The same clients sent to an API itself hold its /health (some 15 s).
  hold_slow_clients(port_of(apis[[1L]]$url), 400)
  stalled <- tryCatch(seconds_of(paste0(apis[[1L]]$url, "/health"), timeout = 2), error = function(e) Inf)
  expect_gt(stalled, 1)
})

test_that("every element type goes through the API exactly, at its limits", {
  skip_without_packages(c("plumber", "jsonlite", "curl", "bit64"))
  body <- paste0("{", paste0('"', names(exact_columns), '": ', vapply(exact_columns, `[[`, "", "sent"), collapse = ", "), "}")
  answer <- score_body(fixture_session("typed_identity"), body)
  expect_identical(attr(answer, "status"), 200L)
  for (name in names(exact_columns)) {
    expect_match(answer, paste0('"', name, '_out":', exact_columns[[name]]$back), fixed = TRUE, label = name)
  }
  # Int32's lowest is R's NA: predict() cannot give it back, which is the server's failure.
  lowest <- score_body(fixture_session("typed_identity"), sub("-2147483647", "-2147483648", body, fixed = TRUE))
  expect_identical(attr(lowest, "status"), 500L)
  expect_match(answer_of(lowest)$message, "Output 'i32_out' element [1] is -2147483648, which is NA", fixed = TRUE)
  expect_identical(answer_of(lowest)$class, "mivela_data_conversion_error")
  float32 <- score_body(fixture_session("identity"), paste0('{"x": ', exact_float32$sent, "}"))
  expect_match(float32, paste0(":", exact_float32$back, "}"), fixed = TRUE)
  # Every double written reads back to itself, the shortest text each time; read by yyjsonr,
  # as R's own reading of 17 digits may be a unit off in the last place.
  withr::local_seed(29)
  read <- function(texts) yyjsonr::read_json_str(paste0("[", paste(texts, collapse = ","), "]"))
  doubles <- unique(c(2^-1074, 2^1023 * (2 - 2^-52), runif(200) * 10^sample(-300:300, 200, TRUE)))
  written <- shortest(doubles, FALSE)
  expect_identical(read(written), doubles)
  expect_true(all(nchar(sub("^0+", "", sub("e.*", "", gsub("[-.]", "", written)))) <= 17))
  floats <- as_float(doubles[doubles < 3e38 & doubles > 1e-45])
  written <- shortest(floats, TRUE)
  expect_identical(as_float(read(written)), floats)
  expect_true(all(nchar(sub("^0+", "", sub("e.*", "", gsub("[-.]", "", written)))) <= 9))
  # Shortest: one digit fewer never reads back to the same float.
  fewer <- sprintf("%.*g", pmax(1L, nchar(sub("^0+", "", sub("e.*", "", gsub("[-.]", "", written)))) - 1L), floats)
  expect_false(any(as_float(read(fewer)) == floats & nchar(fewer) < nchar(written)))
})

test_that("rows of one numeric input are run by the native routine with the request's time left, as predict() runs them", {
  skip_without_packages()
  scorer <- api_scorer(onnx_session(iris_path(), threads = 1), max_rows = 100, timeout = 30)
  X <- unname(as.matrix(iris[c(1, 51, 101), 1:4]))
  expect_identical(api_predict(scorer, X, 30), predict(scorer$session, X, simplify = FALSE))
  expect_identical(api_predict(scorer, X, NULL), predict(scorer$session, X, simplify = FALSE))
  # Out of time: the API's refusal, which names its own limit, not predict()'s.
  stopped <- tryCatch(api_predict(scorer, X, 1e-9), error = identity)
  expect_s3_class(stopped, "mivela_timeout_error")
  expect_match(conditionMessage(stopped), "this API's time limit of 30 s (timeout): its run was stopped", fixed = TRUE)
  # Rows that do not fit get predict()'s own refusal.
  narrow <- tryCatch(api_predict(scorer, X[, 1:3], 30), error = identity)
  expect_identical(class(narrow), class(tryCatch(predict(scorer$session, X[, 1:3]), error = identity)))
  expect_identical(conditionMessage(narrow), conditionMessage(tryCatch(predict(scorer$session, X[, 1:3]), error = identity)))
})

test_that("a failure of the server or the model is a 500 without its internals; refusals of the body are 4xx", {
  skip_without_packages()
  statuses <- c(mivela_input_validation_error = 400L, mivela_too_many_rows_error = 413L,
                mivela_body_too_large_error = 413L, mivela_length_required_error = 411L,
                mivela_content_type_error = 415L, mivela_data_conversion_error = 500L, mivela_runtime_error = 500L,
                mivela_timeout_error = 503L)
  for (class in names(statuses)) {
    expect_identical(api_status(errorCondition("x", class = c(class, "mivela_error"))), statuses[[class]], label = class)
  }
  # An R error inside scoring: the answer names no file and carries no traceback.
  res <- new.env()
  broken <- api_handler(list(session = "/srv/models/secret.onnx", max_bytes = 1e6, max_rows = 10L, names = "x",
                             element_types = c(x = "Float32"), width = NA, output_types = character(), integer64 = FALSE))
  # Its own text goes to the server's error stream.
  expect_message(text <- broken(list(bodyRaw = charToRaw('{"x": [1]}'), HTTP_CONTENT_TYPE = "application/json"), res),
                 "no applicable method")
  answer <- answer_of(text)
  expect_identical(res$status, 500L)
  expect_identical(answer$class, "mivela_server_error")
  expect_no_match(answer$message, "secret|srv|predict|Error")
})

test_that("serve() beyond the loopback interface warns with the limits in force", {
  skip_without_packages()
  scorer <- api_scorer(onnx_session(iris_path(), threads = 1), max_rows = 100)
  expect_warning(serve_host_check("0.0.0.0", scorer), class = "mivela_serve_warning")
  warned <- tryCatch(serve_host_check("10.1.2.3", scorer), warning = identity)
  expect_s3_class(warned, "mivela_warning")
  expect_match(conditionMessage(warned), "at most 91136 bytes, 100 rows and 32 levels of nesting per request, 30 s of time",
               fixed = TRUE)
  unbounded <- tryCatch(serve_host_check("0.0.0.0", api_scorer(scorer$session, max_rows = 100, timeout = NULL)), warning = identity)
  expect_match(conditionMessage(unbounded), "no time limit (timeout = NULL)", fixed = TRUE)
  for (host in c("127.0.0.1", "localhost", "::1")) expect_no_warning(serve_host_check(host, scorer))
  expect_error(onnx_api(plumber::pr(), scorer$session, max_bytes = 0), class = "mivela_option_error")
})

# A served API with room for bodies of 2 MB, so that the hostile ones reach the scan.
hostile_api <- function() {
  start_api(function(port, model) {
    mivela::serve(mivela::onnx_session(model, threads = 1), port = port, max_bytes = 2e6, quiet = TRUE, docs = FALSE)
  }, list(model = iris_path()), envir = parent.frame())
}

test_that("a body over max_bytes is refused at its headers, before it is sent", {
  skip_without_packages()
  api <- hostile_api()
  expect_header_limits(api$url)
  expect_identical(http(paste0(api$url, "/health"))$status, 200L)
})

test_that("refused bodies leave the server's memory where it was", {
  skip_without_packages()
  if (nzchar(Sys.getenv("MIVELA_SANITIZED"))) skip("resident memory says nothing under AddressSanitizer's quarantine")
  api <- hostile_api()
  rss <- function() api$process$get_memory_info()[["rss"]] / 2^20
  kinds <- list(
    deep = function(n) paste0(strrep("[", n %/% 2), strrep("]", n %/% 2)),
    nul = function(n) c(charToRaw(paste0('[{"a": "', strrep("x", n - 20))), as.raw(0), charToRaw('"}]')),
    utf8 = function(n) c(charToRaw(paste0('[{"a": "', strrep("x", n - 20))), as.raw(0xc3), charToRaw('"}]')),
    text = function(n) paste0('[{"a": "', strrep("x", n - 20), '", "b": 1, "c": 1, "d": 1}]')
  )
  sizes <- c(1e3, 1e4, 1e5, 1e6)
  send_all <- function(count) {
    for (i in seq_len(count)) {
      body <- kinds[[(i - 1L) %% length(kinds) + 1L]](sizes[[(i - 1L) %/% length(kinds) %% length(sizes) + 1L]])
      expect_identical(http(paste0(api$url, "/predict"), body)$status, 400L)
    }
  }
  send_all(40)  # warm-up: the parser's and R's first allocations
  before <- rss()
  send_all(1000)
  # httpuv closes the connection after its 413, so a client still sending may see it reset.
  huge <- raw(100 * 2^20)
  for (i in 1:20) {
    status <- tryCatch(http(paste0(api$url, "/predict"), huge)$status, error = function(e) "reset")
    expect_true(status %in% list(413L, "reset"), label = status)
  }
  after <- rss()
  cat(sprintf("\nserver RSS before %.1f MB, after 1,000 refused bodies and 20 of 100 MB %.1f MB\n", before, after))
  expect_lt(after - before, 20)
  expect_identical(http(paste0(api$url, "/predict"), jsonlite::toJSON(iris[1, 1:4]))$status, 200L)
})
