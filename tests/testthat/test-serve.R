# The HTTP API: bodies scored as predict() scores them, bodies that do not fit the model
# answered with 400 or 413 and the package's classed error, and a served API that answers them
# all and keeps serving.


# Bodies the model must refuse: the body, the status, the class and a piece of the message.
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

test_that("the served API scores, describes its inputs, refuses bad bodies and keeps serving", {
  skip_without_packages()
  api <- start_api(function(port, model, max_rows) {
    mivela::serve(mivela::onnx_session(model, threads = 1), port = port, max_rows = max_rows, quiet = TRUE)
  }, list(model = iris_path(), max_rows = 2))

  health <- http(paste0(api$url, "/health"))
  expect_identical(answer_of(health$body)$status, "ok")
  inputs <- answer_of(http(paste0(api$url, "/inputs"))$body)
  expect_identical(inputs$name, "X")
  expect_identical(inputs$element_type, "Float32")

  good <- http(paste0(api$url, "/predict"), jsonlite::toJSON(iris[c(1, 51), 1:4]))
  expect_identical(good$status, 200L)
  expect_match(good$type, "application/json")
  session <- onnx_session(iris_path(), threads = 1)
  expect_identical(as_float(answer_of(good$body)$probabilities), unname(predict(session, as.matrix(iris[c(1, 51), 1:4]))))

  for (case in bad_bodies) {
    label <- substr(paste(case$body, collapse = " "), 1, 60)
    refused <- http(paste0(api$url, "/predict"), case$body, type = case$type %||% "application/json")
    expect_identical(refused$status, as.integer(case$status), label = label)
    expect_match(refused$type, "application/json", label = label)
    expect_identical(answer_of(refused$body)$class, case$class, label = label)
  }
  expect_true(api$process$is_alive())
  expect_identical(http(paste0(api$url, "/predict"), jsonlite::toJSON(iris[2, 1:4]))$status, 200L)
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
