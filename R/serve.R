#' Serve a model over HTTP
#'
#' `serve()` puts a session behind an HTTP API and runs it: `POST /predict` scores rows sent as
#' JSON, `GET /inputs` describes what the model takes and `GET /health` answers while the API
#' is up. `onnx_api()` adds the same endpoints to a plumber router without running it, as
#' [vetiver::vetiver_api()] does, so that they can sit beside endpoints of your own, behind
#' filters, or be run with the options of your choice ([plumber::pr_run()]).
#'
#' The session is made ready once, when the router is built: its model is loaded there and every
#' request scores with it.
#'
#' @section Requests:
#' `POST /predict` takes a JSON body, sent as `Content-Type: application/json`, in one of two
#' forms:
#' - records, one object per row: `[{"x1": 5.1, "x2": 3.5, ...}, {...}]`;
#' - columns, one array per field: `{"x1": [5.1, 4.9], "x2": [3.5, 3.0], ...}`.
#'
#' For a model whose inputs each take a column (as converters of tabular pipelines export them),
#' the fields are the inputs, by name. For a model with one input of two dimensions, whose
#' second is fixed at `k` (such as `X: Float32 [batch, 4]`), the rows have `k` fields of any
#' name, taken in the order they come. In both forms a field named like an input may also hold
#' that input's whole value, as rows of arrays (`{"X": [[5.1, 3.5, 1.4, 0.2], ...]}`).
#'
#' From a shell, with the API of `serve(session)` running:
#'
#' ```
#' curl -H 'Content-Type: application/json' http://127.0.0.1:8000/predict \
#'   -d '[{"Sepal.Length": 5.1, "Sepal.Width": 3.5, "Petal.Length": 1.4, "Petal.Width": 0.2}]'
#' ```
#'
#' The answer is a JSON object with one member per output, named by output: a vector as an
#' array, a matrix as an array of rows, a matrix with column names (a classifier's
#' probabilities) as records named by column.
#'
#' @section Exact numbers:
#' Numbers travel exactly both ways. The body is parsed with yyjsonr: an integer beyond 2^53
#' reaches the model as that integer (as `bit64::integer64`), and a number beyond a double
#' (`1e400`) is refused. In the answer, integer outputs are their digits (`Int64`, `Uint32` and
#' `Uint64` through `predict(integer64 = TRUE)`, so up to 2^63 - 1), `Float64` outputs the
#' shortest text that reads back to the same double (at most 17 significant digits), `Float32`
#' (and 16-bit float) outputs the shortest that reads back to the same float: read as a float,
#' `0.1` is the model's float exactly. A value that is not finite, or NA, is `null`.
#'
#' @section Limits:
#' Every request is bounded before any work is done on it:
#' - a body larger than `max_bytes` gets 413. Under `serve()` it is refused from its headers
#'   (its `Content-Length`), before httpuv receives it; a body without a stated length
#'   (chunked) gets 411. Under `onnx_api()` on a router of your own, plumber has read the body
#'   into R before any endpoint runs: the same limit refuses it before it is parsed, and
#'   plumber's option `plumber.maxRequestSize`, set before the router is made, refuses it
#'   earlier (with plumber's own text answer);
#' - a body nested deeper than 32 arrays or objects, one holding a NUL character (a byte or
#'   `\u0000`), invalid UTF-8, or anything else the parser refuses gets 400, found by a scan of
#'   its bytes before the parser runs, so that no parser sees such a body (jsonlite keeps about
#'   8 MB for each deeply nested one, and yyjsonr overflows the C stack);
#' - a body sent as anything but JSON gets 415: a web page can post a form or text to an API on
#'   the user's machine without asking, but not JSON;
#' - more rows than `max_rows` get 413.
#'
#' @section Errors:
#' A refused request gets a JSON object `{"error": "400 - Bad request", "message": ...,
#' "class": ...}`, where `message` and `class` are those of the package's classed error, with a
#' status that says whose fault it is:
#'
#' | status | class | when |
#' | --- | --- | --- |
#' | 400 | `mivela_input_validation_error` | a body that is not JSON or nests too deep, a field missing or one the model does not take, a value of the wrong type, no rows |
#' | 411 | `mivela_length_required_error` | a body without `Content-Length` (`serve()`) |
#' | 413 | `mivela_body_too_large_error`, `mivela_too_many_rows_error` | over `max_bytes`, more rows than `max_rows` |
#' | 415 | `mivela_content_type_error` | a body not sent as JSON |
#' | 500 | the package's error, or `mivela_server_error` | a failure of the model or the server, such as an output R cannot hold (`mivela_data_conversion_error`) |
#'
#' A failure that is not the package's own gets the message "The server failed while scoring
#' the request." (its own text, which may name files of the server, goes to the server's error
#' stream); the process goes on serving.
#'
#' @section Time limits and workers:
#' With `workers = 1` (the default), the body of each `POST /predict` goes to a worker process
#' (a mirai daemon started when the router is built, which loads the session once) and is parsed,
#' scored and written there, while the API's own process goes on answering `/health`, `/inputs`
#' and the other clients; more workers score that many requests at once, each with its own copy
#' of the model. Requests that find every worker busy wait for one. The hop to a worker costs a
#' single-row request a fraction of a millisecond (the Performance article). `workers = 0`
#' scores in the API's process, as fast as it can be, and nothing else is answered meanwhile.
#'
#' `timeout` counts from when the request came, its wait for a worker included: the model's run
#' is stopped at the limit and the answer is status 503, `{"error": "503 - Service unavailable",
#' "message": ..., "class": "mivela_timeout_error"}`; the session, and the worker, go on scoring
#' the next requests. A client that hangs up does not stop its request: HTTP tells the server
#' nothing until it writes the answer, so the run goes on to its end or to `timeout`, whichever
#' comes first, and its answer is dropped. `timeout` is what bounds the work a client can leave
#' behind. A worker that has not answered 10 s after the limit (it died, or hangs outside the
#' model's run) fails its request with 500; a worker that died is not started again, so run the
#' API under something that restarts the process.
#'
#' @param session A session: see [onnx_session()] and [RSession].
#' @param port,host Where the API listens: by default port 8000 of the loopback interface, so
#'   only this machine reaches it. `host = "0.0.0.0"` listens on every interface, with a warning
#'   of class `mivela_serve_warning` that names the limits in force.
#' @param max_rows The most rows one request may score.
#' @param max_bytes The largest body, in bytes, a request may send. `NULL` (the default) allows
#'   64 bytes for each number and 256 for each text a row holds (the fixed dimensions after the
#'   first of every input; an open one counts as one), times `max_rows`, plus 64 KiB: 2.6 MB for
#'   a model of 4 numbers per row and 10,000 rows.
#' @param timeout `NULL` for no limit, or the seconds a request may take, counted from when it
#'   comes: its run is stopped there ([predict()][predict.RSession]'s `timeout`) and it gets 503;
#'   see the section on time limits.
#' @param workers How many worker processes score requests, each holding the session: 1 or
#'   more to score off the thread that answers HTTP (so that `/health` and other clients are
#'   answered while a request runs; needs the packages mirai and promises), 0 to score on it.
#' @param ... `serve()`: `quiet = TRUE` leaves out the line that says where the API runs. With
#'   `docs = TRUE`, or any other option of [plumber::pr_run()], the API runs on plumber (router
#'   and docs page) with these passed to `pr_run()`; otherwise `serve()` runs the same endpoints
#'   on httpuv itself, without plumber's routing, which costs a request about a millisecond
#'   (README, serving).
#' @param engine `"httpuv"` (the default) runs the API in R, as described above, until it is
#'   interrupted. `"native"` runs the same endpoints, with the same answers and refusals, in the
#'   package's native library on threads of its own (libmicrohttpd and simdjson) and returns at
#'   once with a server: see [native_server] and the Serving article. Its options, in `...`:
#'   `threads` (scoring threads, by default the physical cores up to 8), `block = TRUE` to wait
#'   until interrupted (for a script), `max_connections` (4096), `io_timeout` (the seconds a
#'   connection may stay idle, 15), `io_threads` (4) and `quiet`. `workers` does not apply.
#' @param pr A plumber router, such as `plumber::pr()`.
#' @param path The path of the scoring endpoint.
#' @return `onnx_api()`: the router `pr` with the endpoints added. `serve()` runs the API until
#'   it is interrupted and returns nothing; with `engine = "native"` it returns the running
#'   server (of class `mivela_server`).
#' @seealso [predict.RSession] for how rows are scored; [vetiver::vetiver_model()], which takes
#'   an [onnx_session()] to version and deploy it.
#' @examplesIf !is.na(onnx_runtime_path()) && requireNamespace("plumber", quietly = TRUE)
#' session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
#' router <- onnx_api(plumber::pr(), session, max_rows = 1000)
#' router
#'
#' # Runs until interrupted; then, from a shell, see the section on requests.
#' if (interactive()) serve(session, port = 8000)
#' @export
serve <- function(session, port = 8000, host = "127.0.0.1", max_rows = 10000, max_bytes = NULL, timeout = 30, workers = 1,
                  engine = c("httpuv", "native"), ...) {
  engine <- match.arg(engine)
  if (engine == "native") return(serve_native(session, port, host, max_rows, max_bytes, timeout, ...))
  need_package("plumber", "serve()")
  scorer <- api_scorer(session, max_rows, max_bytes, timeout)
  serve_host_check(host, scorer)
  options <- list(...)
  if (isTRUE(options$docs) || length(setdiff(names(options), c("quiet", "docs")))) {
    return(plumber::pr_run(api_endpoints(api_router(scorer$max_bytes), scorer, "/predict", workers), host = host, port = port, ...))
  }
  pool <- scoring_workers(scorer, workers)
  if (!is.null(pool)) on.exit(pool$stop(), add = TRUE)
  if (!isTRUE(options$quiet)) message(sprintf("Running the API at http://%s:%d", host, port))
  # Nothing the API does writes to the output: messages go to the error stream.
  undo_quiet <- hold_output_quiet()
  on.exit(undo_quiet(), add = TRUE)
  httpuv::runServer(host, port, api_app(scorer, pool, "/predict"))
  invisible()
}

#' @rdname serve
#' @export
onnx_api <- function(pr, session, path = "/predict", max_rows = 10000, max_bytes = NULL, timeout = 30, workers = 1) {
  need_package("plumber", "onnx_api()")
  api_endpoints(pr, api_scorer(session, max_rows, max_bytes, timeout), path, workers)
}

api_endpoints <- function(pr, scorer, path, workers) {
  force(scorer)
  pool <- scoring_workers(scorer, workers)
  if (!is.null(pool)) pr <- plumber::pr_hook(pr, "exit", pool$stop)
  pr <- plumber::pr_get(pr, "/health", function() list(status = "ok"), serializer = plumber::serializer_unboxed_json())
  pr <- plumber::pr_get(pr, "/inputs", function() scorer$inputs, serializer = plumber::serializer_json(auto_unbox = TRUE))
  plumber::pr_post(pr, path, api_handler(scorer, pool), parsers = no_parsers)
}

# serve()'s router when it runs on plumber: plumber's, with the headers of every request checked
# before httpuv reads its body, so that a body too large is refused without being received.
api_router <- function(max_bytes) {
  need_package("R6", "serve()")
  router <- R6::R6Class("mivela_router", inherit = plumber::Plumber, public = list(onHeaders = function(req) {
    api_header_refusal(req, max_bytes)
  }))
  router$new()
}

# httpuv's answer to headers that are refused, or NULL to read the body.
api_header_refusal <- function(req, max_bytes) {
  if (api_length_within(req, max_bytes)) return(NULL)
  refusal <- tryCatch(api_header_stop(req, max_bytes), mivela_error = identity)
  if (is.null(refusal)) return(NULL)
  status <- api_status(refusal)
  api_http_answer(status, api_error_json(refusal, status))
}

# A large body let go as soon as it is answered, and smaller ones once 2 MiB of refused bodies
# have come, or 16 MiB of scored ones (a collection of R's young objects, about 1 ms: some
# 0.005 ms a 1,000-row request of 80 KB), so that a run of bodies does not pile up in memory
# until R's own next collection. A body that lived through a collection while it was read is no
# longer young, so refused bodies, which a client can send without end, get a full collection
# (some 40 ms) once 8 MiB of them have come: scored traffic never pays for it.
api_let_go <- local({
  pending <- 0
  refused_pending <- 0
  function(bytes, refused) {
    # A refused body counts eight times: 2 MiB of them weigh what 16 MiB of scored ones do.
    pending <<- pending + if (refused) 8 * bytes else bytes
    if (refused) refused_pending <<- refused_pending + bytes
    if (refused_pending >= 2^23) {
      pending <<- 0
      refused_pending <<- 0
      gc(full = TRUE)
    } else if (bytes >= 2^19 || pending >= 2^24) {
      pending <<- 0
      gc(full = FALSE)
    }
  }
})

api_http_answer <- function(status, body) list(status = status, headers = list(`Content-Type` = "application/json"), body = body)

# serve()'s endpoints on httpuv itself, without plumber's routing, which costs a request about a
# millisecond: the same handler as onnx_api()'s (api_respond()), /health and /inputs answering
# the same JSON, and plumber's 404 and 405 for any other path or method.
api_app <- function(scorer, pool, path) {
  texts <- list(GET = list("/health" = '{"status":"ok"}',
                           "/inputs" = as.character(jsonlite::toJSON(scorer$inputs, auto_unbox = TRUE))))
  list(
    onHeaders = function(req) api_header_refusal(req, scorer$max_bytes),
    call = function(req) {
      where <- req$PATH_INFO
      method <- req$REQUEST_METHOD
      if (identical(where, path) && identical(method, "POST")) {
        request <- api_request(list(CONTENT_LENGTH = req$CONTENT_LENGTH, HTTP_TRANSFER_ENCODING = req$HTTP_TRANSFER_ENCODING,
                                    HTTP_CONTENT_TYPE = req$HTTP_CONTENT_TYPE, bodyRaw = req$rook.input$read()))
        api_body_read(req)
        bytes <- length(request$bodyRaw)
        answer <- api_respond(scorer, pool, request, function(answer) {
          if (!is.null(answer$log)) message("POST /predict failed: ", answer$log)
          api_http_answer(answer$status, answer$body)
        })
        request <- NULL
        api_let_go(bytes, refused = is.list(answer) && !identical(answer$status, 200L))
        return(answer)
      }
      text <- texts[[method]][[where]]
      if (is.character(text)) return(api_http_answer(200L, text))
      if (identical(where, path) || where %in% names(texts$GET)) return(api_http_answer(405L, '{"error":"405 - Method Not Allowed"}'))
      api_http_answer(404L, '{"error":"404 - Resource Not Found"}')
    })
}

# httpuv holds each body in a file connection of its own until the request's answer has been
# sent. R has 128 connections in all, so 120-odd requests waiting for a worker (those of clients
# that hung up among them, whose runs go on) would leave none for the next body, which httpuv
# answers with a 500 of its own. The body read, its connection is closed at once.
api_body_read <- function(req) {
  if (is.environment(req) && inherits(req$.bodyData, "connection")) {
    close(req$.bodyData)
    req$.bodyData <- NULL
  }
}

# Beyond the loopback interface anyone who reaches the port can score: said once, with the
# limits every request is held to.
serve_host_check <- function(host, scorer) {
  if (host %in% c("localhost", "::1") || grepl("^127[.]", host)) return(invisible())
  warning(warningCondition(sprintf(
    paste("serve() listens on %s, beyond the loopback interface: every machine that reaches the port can score.",
          "Limits in force: bodies of at most %.0f bytes, %d rows and %d levels of nesting per request, %s.",
          "Run it behind a proxy that bounds clients' time, with docs = FALSE."),
    host, scorer$max_bytes, scorer$max_rows, api_max_depth,
    if (is.null(scorer$timeout)) "no time limit (timeout = NULL)" else sprintf("%s s of time", format(scorer$timeout))),
    class = c("mivela_serve_warning", "mivela_warning"), call = NULL))
}

# The handler reads the body itself, so that a body that is not JSON is the client's error (400)
# and the body is parsed once. plumber's "none" parser cannot be chosen (its pattern "*" is not
# a valid regular expression); a set of parsers that is already made and empty parses nothing.
no_parsers <- structure(list(), class = c("plumber_parsed_parsers", "list"))

# What the endpoints need, worked out once: the session, loaded; its inputs as a table; and
# how the fields of a body map to the inputs.
api_scorer <- function(session, max_rows, max_bytes = NULL, timeout = 30) {
  need_package("yyjsonr", "The HTTP API")
  if (!is_whole_number(max_rows, 1)) option_stop("max_rows", "a whole number of at least 1", max_rows)
  if (!is.null(max_bytes) && !(is.numeric(max_bytes) && length(max_bytes) == 1L && isTRUE(max_bytes >= 1) &&
                                 is.finite(max_bytes) && max_bytes == round(max_bytes))) {
    option_stop("max_bytes", "NULL or a whole number of at least 1", max_bytes)
  }
  timeout <- timeout_arg(timeout)
  ready_session(session)
  table <- as.data.frame(model_inputs(session))
  outputs <- as.data.frame(model_outputs(session))
  dims <- table$dims
  # One input of two dimensions with a fixed second takes rows of that many fields, any names.
  width <- if (nrow(table) == 1L && length(dims[[1L]]) == 2L && !is.na(dims[[1L]][[2L]])) dims[[1L]][[2L]] else NA
  # What GET /inputs answers: an object per input, an open dimension as null.
  inputs <- lapply(seq_len(nrow(table)), function(i) {
    list(name = table$name[[i]], type = table$type[[i]], element_type = table$element_type[[i]],
         dims = lapply(dims[[i]], function(d) if (is.na(d)) NA else d), takes = table$takes[[i]])
  })
  list(session = session, max_rows = as.integer(max_rows), timeout = timeout, names = table$name,
       max_bytes = if (is.null(max_bytes)) api_default_bytes(table, max_rows) else as.double(max_bytes),
       element_types = stats::setNames(table$element_type, table$name), width = width, inputs = inputs,
       output_types = stats::setNames(outputs$element_type, outputs$name),
       output_keys = stats::setNames(json_keys(outputs$name), outputs$name),
       # 64-bit integer outputs whole, beyond 2^53 too, where bit64 is there to hold them.
       integer64 = requireNamespace("bit64", quietly = TRUE))
}

# The handler of POST /predict under plumber: api_respond()'s answer.
api_handler <- function(scorer, pool = NULL) {
  # The handler writes the JSON itself; set per response, as vetiver's router would round every
  # answer to 4 digits.
  serializer <- plumber::serializer_content_type("application/json", identity)
  function(req, res) {
    res$serializer <- serializer
    api_respond(scorer, pool, api_request(req), function(answer) {
      if (!is.null(answer$log)) message("POST /predict failed: ", answer$log)
      res$status <- answer$status
      json_text(answer$body)
    })
  }
}

# The answer of api_reply() to a request, handed to `respond`: made here or, with workers, by one
# of them (then a promise of what `respond` gives).
api_respond <- function(scorer, pool, request, respond) {
  if (is.null(pool)) return(respond(api_reply(scorer, request)))
  checked <- tryCatch(list(facts = api_checks(scorer, request)), error = function(e) list(refusal = api_failure(e)))
  if (!is.null(checked$refusal)) return(respond(checked$refusal))
  # The scan's facts travel with the body, so that the worker does not scan it again.
  request$facts <- checked$facts
  pool$answer(request, respond)
}

# The refusals of a request that need no parser (`checked` in api_answer()): made before a body
# travels to a worker, so that a hostile one costs no copy. The scan's facts when they pass.
api_checks <- function(scorer, req) {
  # Under a router of the caller's, plumber has read the body already: the same limit holds.
  api_header_stop(req, scorer$max_bytes)
  if (length(req$bodyRaw) > scorer$max_bytes) api_size_stop(length(req$bodyRaw), scorer$max_bytes)
  api_type_check_header(req$HTTP_CONTENT_TYPE)
  api_scan(req$bodyRaw)
}

# What api_answer() reads of a request (plumber's, or the same fields of httpuv's), as a list that
# travels to a worker, with the time it came.
api_request <- function(req) {
  list(CONTENT_LENGTH = req$CONTENT_LENGTH, HTTP_TRANSFER_ENCODING = req$HTTP_TRANSFER_ENCODING,
       HTTP_CONTENT_TYPE = req$HTTP_CONTENT_TYPE, bodyRaw = req$bodyRaw, arrived = as.double(Sys.time()))
}

# The status and JSON text that answer a request: every refusal of the body is a classed error
# answered with the status that says why (api_status); any other failure is the server's,
# answered 500 without its text, which may hold paths of the machine, and told (`log`) on the
# server's error stream.
api_reply <- function(scorer, req, checked = FALSE) {
  tryCatch(list(status = 200L, body = api_answer(scorer, req, checked)), error = api_failure)
}

api_failure <- function(e) {
  log <- NULL
  if (!inherits(e, "mivela_error")) {
    log <- conditionMessage(e)
    e <- errorCondition("The server failed while scoring the request.", class = c("mivela_server_error", "mivela_error"))
  }
  status <- api_status(e)
  list(status = status, body = api_error_json(e, status), log = log)
}

api_answer <- function(scorer, req, checked = FALSE) {
  body <- req$bodyRaw
  facts <- if (!checked) api_checks(scorer, req) else if (is.null(req$facts)) body_facts(body) else req$facts
  newdata <- api_newdata(scorer, api_parse_rows(body, facts), exact = facts[["big_integer"]])
  timeout <- time_left(scorer$timeout, req$arrived)
  outputs <- api_predict(scorer, newdata, timeout)
  api_json(outputs, scorer$output_types, scorer$output_keys[names(outputs)])
}

# Whose fault a refusal is: the body's (4xx) or the server's (500); 503 is the time limit's.
api_status <- function(e) {
  for (status in names(api_status_classes)) if (inherits(e, api_status_classes[[status]])) return(as.integer(status))
  if (inherits(e, "mivela_input_validation_error")) 400L else 500L
}

api_status_classes <- list("413" = c("mivela_too_many_rows_error", "mivela_body_too_large_error"),
                           "411" = "mivela_length_required_error", "415" = "mivela_content_type_error",
                           "503" = "mivela_timeout_error")

api_status_text <- c("400" = "400 - Bad request", "411" = "411 - Length required", "413" = "413 - Payload too large",
                     "415" = "415 - Unsupported media type", "500" = "500 - Internal server error",
                     "503" = "503 - Service unavailable")

api_error_json <- function(e, status) {
  paste0('{"error":', json_strings(api_status_text[[as.character(status)]]), ',"message":',
         json_strings(conditionMessage(e)), ',"class":', json_strings(class(e)[[1L]]), "}")
}

# The body (records, columns, or one record as an object of values) as predict()'s newdata.
api_newdata <- function(scorer, parsed, exact = FALSE) {
  if (!is.list(parsed) || !length(parsed)) body_form_stop()
  # The usual body: records of numbers (a data frame, see api_parse_rows()) for a model of one
  # numeric input whose rows have that many fields, of other names than the input's.
  if (is.data.frame(parsed) && !is.na(scorer$width) && length(parsed) == scorer$width &&
      !identical(scorer$element_types[[1L]], "String") && !all(names(parsed) %in% scorer$names)) {
    rows <- .row_names_info(parsed, 2L)
    api_row_limit(rows, scorer$max_rows)
    return(by_row(unlist(parsed, use.names = FALSE), rows, FALSE))
  }
  fields <- if (is.data.frame(parsed)) api_frame_fields(parsed, scorer$max_rows) else
    if (is.null(names(parsed))) api_records(parsed, scorer$max_rows, exact) else api_columns(parsed, scorer$max_rows, exact)
  rows <- unique(vapply(fields, api_rows, 0))
  if (length(rows) != 1L) input_stop("The fields of the body have different numbers of rows.")
  if (all(names(fields) %in% scorer$names)) return(api_by_input(scorer, fields))
  if (is.na(scorer$width)) api_fields_stop(scorer, names(fields))
  if (length(fields) != scorer$width) {
    input_stop(sprintf("Input \"%s\" takes rows of %d fields; the body has %d (%s).", scorer$names,
                       as.integer(scorer$width), length(fields), name_list(names(fields))))
  }
  api_type_check(scorer, scorer$names, fields)
  by_row(if (exact) api_combine(unname(fields)) else unlist(fields, use.names = FALSE), rows, FALSE)
}

body_form_stop <- function() {
  input_stop("The body must hold rows as JSON records ([{\"field\": value, ...}, ...]) or columns ({\"field\": [values], ...}).")
}

api_row_limit <- function(rows, max_rows) {
  if (rows > max_rows) {
    mivela_stop(sprintf("The body has %d rows; this API scores at most %d per request.", rows, max_rows),
                "mivela_too_many_rows_error")
  }
}

# Records of numbers that yyjsonr made a data frame of (api_parse_rows()): its columns.
api_frame_fields <- function(frame, max_rows) {
  api_row_limit(nrow(frame), max_rows)
  as.list.data.frame(frame)
}

# Records as columns. Every record must have the same fields: a field left out of one record
# is an error, not a missing value (null is one).
api_records <- function(records, max_rows, exact) {
  api_row_limit(length(records), max_rows)
  fields <- names(records[[1L]])
  if (is.null(fields) || !all(nzchar(fields))) body_form_stop()
  # Numbers in the same fields in every record, the usual body, in one pass; anything else
  # (text, null, arrays, fields in another order or missing) field by field below.
  flat <- if (!exact) unlist(records)
  n <- length(records)
  if (!exact && (is.double(flat) || is.integer(flat)) && length(flat) == n * length(fields) &&
      identical(names(flat), rep(fields, n))) {
    by_row <- matrix(flat, nrow = n, byrow = TRUE)
    return(stats::setNames(lapply(seq_along(fields), function(j) by_row[, j]), fields))
  }
  keys <- lapply(records, names)
  if (!identical(unlist(keys), rep(fields, length(records)))) {
    for (i in seq_along(records)) {
      if (!is.list(records[[i]]) || length(keys[[i]]) != length(fields) || !setequal(keys[[i]], fields)) {
        input_stop(sprintf("Record %d has the fields %s; the first has %s.", i,
                           if (length(keys[[i]])) name_list(keys[[i]]) else "none", name_list(fields)))
      }
    }
  }
  stats::setNames(lapply(fields, function(field) api_column(lapply(records, .subset2, field), field, exact)), fields)
}

# Columns: an array of values per field; an object of single values is one record.
api_columns <- function(columns, max_rows, exact) {
  if (!all(nzchar(names(columns)))) body_form_stop()
  # yyjsonr gives an array of values as a vector (of class AsIs when it has one value), other
  # arrays as lists, objects as named lists.
  arrays <- vapply(columns, function(column) {
    is.null(names(column)) && (is.list(column) || length(column) != 1L || inherits(column, "AsIs"))
  }, NA)
  if (!any(arrays)) columns <- lapply(columns, list)
  api_row_limit(max(lengths(columns)), max_rows)
  stats::setNames(lapply(names(columns), function(field) api_column(columns[[field]], field, exact)), names(columns))
}

# One field's values, one per row as parsed (a value, NULL for null, or an array of values):
# a vector, or a matrix for arrays of the same length.
api_column <- function(values, name, exact = FALSE) {
  if (is.atomic(values) && is.null(names(values))) {
    if (inherits(values, "AsIs")) class(values) <- setdiff(class(values), "AsIs")
    return(values)
  }
  if (!is.list(values) || !is.null(names(values))) {
    input_stop(sprintf("Field %s must hold an array of values, one per row.", quote_name(name)))
  }
  values[lengths(values) == 0L] <- list(NA)
  flat <- if (exact) api_combine(values) else unlist(values)
  width <- unique(lengths(values))
  # Named elements come from objects; a longer or shorter result from arrays nested deeper.
  if (!is.atomic(flat) || !is.null(names(flat)) || length(width) != 1L || length(flat) != width * length(values)) {
    input_stop(sprintf("Field %s must hold a value, or an array of values of the same length, in every row.", quote_name(name)))
  }
  if (width == 1L) flat else by_row(flat, length(values), TRUE)
}

# Values as a matrix of `rows` rows, filled by row or by column; integer64 values keep their
# class, which matrix() drops.
by_row <- function(flat, rows, byrow) {
  if (byrow) flat <- flat[as.vector(matrix(seq_along(flat), nrow = rows, byrow = TRUE))]
  dim(flat) <- c(rows, if (rows) length(flat) %/% rows else 0L)
  flat
}

api_rows <- function(value) if (is.null(dim(value))) length(value) else dim(value)[[1L]]

# Every field an input: each goes to its input, checked for type.
api_by_input <- function(scorer, fields) {
  missing <- setdiff(scorer$names, names(fields))
  if (length(missing)) api_fields_stop(scorer, names(fields))
  for (name in names(fields)) api_type_check(scorer, name, fields[name])
  # Plain columns as a data frame, which predict() sends to inputs [n, 1] as columns.
  if (any(vapply(fields, function(field) !is.null(dim(field)), NA))) return(fields)
  structure(fields, class = "data.frame", row.names = c(NA_integer_, -length(fields[[1L]])))
}

api_fields_stop <- function(scorer, given) {
  missing <- setdiff(scorer$names, given)
  extra <- setdiff(given, scorer$names)
  parts <- c(if (length(missing)) paste("missing", name_list(missing)),
             if (length(extra)) paste("not taken by the model", name_list(extra)))
  input_stop(sprintf("The body's fields do not fit the model's inputs %s: %s.", name_list(scorer$names),
                     paste(parts, collapse = "; ")))
}

# Text for a number or a number for text is refused here, with the field's name: predict()
# would read text in a data frame as factor codes.
api_type_check <- function(scorer, input, fields) {
  wants_text <- identical(scorer$element_types[[input]], "String")
  for (name in names(fields)) {
    value <- fields[[name]]
    ok <- if (wants_text) is.character(value) else (is.numeric(value) || is.logical(value))
    if (!ok && all(is.na(value))) ok <- TRUE
    if (!ok) {
      input_stop(sprintf("Field %s must hold %s for input %s (%s); it holds %s.", quote_name(name),
                         if (wants_text) "text" else "numbers", quote_name(input), scorer$element_types[[input]],
                         if (is.character(value)) "text" else "numbers"))
    }
  }
}
