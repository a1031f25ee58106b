#' Serve a model over HTTP with plumber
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
#' `POST /predict` takes a JSON body in one of two forms, as `jsonlite` reads them:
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
#' @section Errors:
#' A body that does not fit the model gets status 400 and a JSON object
#' `{"error": "400 - Bad request", "message": ..., "class": ...}`, where `message` and `class`
#' are those of the package's classed error (such as `mivela_input_validation_error`): a body
#' that is not JSON, a field missing or one the model does not take, a value of the wrong type.
#' More rows than `max_rows` get status 413 (`"413 - Payload too large"`, class
#' `mivela_too_many_rows_error`) before anything is parsed into rows. A failure of anything else
#' while scoring gets status 500, with the same members; the process goes on serving.
#'
#' @section Time limits and workers:
#' With `workers = 1` (the default), the body of each `POST /predict` goes to a worker process
#' (a mirai daemon started when the router is built, which loads the session once) and is parsed,
#' scored and written there, while the API's own process goes on answering `/health`, `/inputs`
#' and the other clients; more workers score that many requests at once, each with its own copy
#' of the model. Requests that find every worker busy wait for one. The hop to a worker costs a
#' single-row request a fraction of a millisecond (README, serving). `workers = 0` scores in the
#' API's process, as fast as it can be, and nothing else is answered meanwhile.
#'
#' `timeout` counts from when the request came, its wait for a worker included: the model's run
#' is stopped at the limit and the answer is status 503, `{"error": "503 - Service unavailable",
#' "message": ..., "class": "mivela_timeout_error"}`; the session, and the worker, go on scoring
#' the next requests. A client that hangs up does not stop its request: HTTP tells the server
#' nothing until it writes the answer, so the run goes on to its end or to `timeout`, whichever
#' comes first, and its answer is dropped. `timeout` is what bounds the work a client can leave
#' behind.
#'
#' @param session A session: see [onnx_session()] and [RSession].
#' @param port,host Where the API listens: by default port 8000 of the loopback interface, so
#'   only this machine reaches it. `host = "0.0.0.0"` listens on every interface.
#' @param max_rows The most rows one request may score.
#' @param timeout `NULL` for no limit, or the seconds a request may take, counted from when it
#'   comes: its run is stopped there ([predict()][predict.RSession]'s `timeout`) and it gets 503;
#'   see the section on time limits.
#' @param workers How many worker processes score requests, each holding the session: 1 or
#'   more to score off the thread that answers HTTP (so that `/health` and other clients are
#'   answered while a request runs; needs the packages mirai and promises), 0 to score on it.
#' @param ... `serve()`: passed to [plumber::pr_run()] (such as `docs = TRUE`, `quiet = TRUE`).
#' @param pr A plumber router, such as `plumber::pr()`.
#' @param path The path of the scoring endpoint.
#' @return `onnx_api()`: the router `pr` with the endpoints added. `serve()` runs the API until
#'   it is interrupted and returns nothing.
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
serve <- function(session, port = 8000, host = "127.0.0.1", max_rows = 10000, timeout = 30, workers = 1, ...) {
  need_package("plumber", "serve()")
  plumber::pr_run(onnx_api(plumber::pr(), session, max_rows = max_rows, timeout = timeout, workers = workers),
                  host = host, port = port, ...)
}

#' @rdname serve
#' @export
onnx_api <- function(pr, session, path = "/predict", max_rows = 10000, timeout = 30, workers = 1) {
  need_package("plumber", "onnx_api()")
  scorer <- api_scorer(session, max_rows, timeout)
  pool <- scoring_workers(scorer, workers)
  if (!is.null(pool)) pr <- plumber::pr_hook(pr, "exit", pool$stop)
  pr <- plumber::pr_get(pr, "/health", function() list(status = "ok"), serializer = plumber::serializer_unboxed_json())
  pr <- plumber::pr_get(pr, "/inputs", function() scorer$inputs, serializer = plumber::serializer_json(auto_unbox = TRUE))
  plumber::pr_post(pr, path, api_handler(scorer, pool), parsers = no_parsers)
}

# The handler reads the body itself, so that a body that is not JSON is the client's error (400)
# and the body is parsed once. plumber's "none" parser cannot be chosen (its pattern "*" is not
# a valid regular expression); a set of parsers that is already made and empty parses nothing.
no_parsers <- structure(list(), class = c("plumber_parsed_parsers", "list"))

need_package <- function(package, what) {
  if (!requireNamespace(package, quietly = TRUE)) {
    mivela_stop(sprintf('%s needs the package %s: install.packages("%s").', what, package, package),
                "mivela_missing_package_error")
  }
}

# What the endpoints need, worked out once: the session, loaded; its inputs as a table; and
# how the fields of a body map to the inputs.
api_scorer <- function(session, max_rows, timeout = 30) {
  if (!is_whole_number(max_rows, 1)) option_stop("max_rows", "a whole number of at least 1", max_rows)
  timeout <- timeout_arg(timeout)
  ready_session(session)
  table <- as.data.frame(model_inputs(session))
  dims <- table$dims
  # One input of two dimensions with a fixed second takes rows of that many fields, any names.
  width <- if (nrow(table) == 1L && length(dims[[1L]]) == 2L && !is.na(dims[[1L]][[2L]])) dims[[1L]][[2L]] else NA
  # What GET /inputs answers: an object per input, an open dimension as null.
  inputs <- lapply(seq_len(nrow(table)), function(i) {
    list(name = table$name[[i]], type = table$type[[i]], element_type = table$element_type[[i]],
         dims = lapply(dims[[i]], function(d) if (is.na(d)) NA else d), takes = table$takes[[i]])
  })
  list(session = session, max_rows = as.integer(max_rows), timeout = timeout, names = table$name,
       element_types = stats::setNames(table$element_type, table$name), width = width, inputs = inputs)
}

# The handler of POST /predict: the answer of api_answer(), made here or, with workers, by one
# of them (then a promise of it).
api_handler <- function(scorer, pool = NULL) {
  # The handler writes the JSON itself; set per response, as vetiver's router would round every
  # answer to 4 digits.
  serializer <- plumber::serializer_content_type("application/json", identity)
  function(req, res) {
    res$serializer <- serializer
    respond <- function(answer) {
      res$status <- answer$status
      answer$body
    }
    arrived <- as.double(Sys.time())
    if (is.null(pool)) respond(api_answer(scorer, req$bodyRaw, arrived)) else
      promises::then(pool$answer(req$bodyRaw, arrived), respond)
  }
}

# The status and JSON text that answer `body`: every refusal of the body is a classed error
# answered with its status; only an error that is no mivela_error is a fault of the server (500).
api_answer <- function(scorer, body, arrived) {
  tryCatch(list(status = 200L, body = api_json(api_outputs(scorer, body, time_left(scorer$timeout, arrived)))),
           error = api_error_answer)
}

api_error_answer <- function(e) {
  status <- if (inherits(e, "mivela_timeout_error")) 503L else if (inherits(e, "mivela_too_many_rows_error")) 413L else
    if (inherits(e, "mivela_error")) 400L else 500L
  list(status = status, body = jsonlite::toJSON(list(error = api_status_text[[as.character(status)]], message = conditionMessage(e),
                                                     class = class(e)[[1L]]), auto_unbox = TRUE))
}

api_status_text <- c("400" = "400 - Bad request", "413" = "413 - Payload too large",
                     "500" = "500 - Internal server error", "503" = "503 - Service unavailable")

api_outputs <- function(scorer, body, timeout = NULL) {
  if (!length(body)) input_stop("The request has no body: send the rows as JSON.")
  text <- rawToChar(body)
  Encoding(text) <- "UTF-8"
  # Parsed without jsonlite's simplification, which costs far more than the model on large
  # bodies; api_column() makes the vectors and matrices.
  parsed <- tryCatch(jsonlite::parse_json(text, simplifyVector = FALSE),
                     error = function(e) input_stop(paste("The request body is not JSON:", conditionMessage(e))))
  newdata <- api_newdata(scorer, parsed)
  tryCatch(predict(scorer$session, newdata, simplify = FALSE, timeout = timeout),
           mivela_timeout_error = function(e) api_timeout_stop(scorer$timeout, "its run was stopped"))
}

# The outputs as one JSON object, an output per member: a vector as an array (also of one
# value), a matrix as an array of rows, a matrix with column names (a classifier's
# probabilities) as records named by column. Numbers have 15 significant digits, as jsonlite's
# digits = NA gives them; plain numeric outputs, the usual answer, are written here, since
# jsonlite takes longer for a small answer than the model does.
api_json <- function(outputs) {
  members <- vapply(outputs, function(value) {
    plain <- is.numeric(value) && length(dim(value)) <= 2L && is.null(colnames(value)) && all(is.finite(value))
    if (plain) json_numbers(value) else
      jsonlite::toJSON(api_output(value), digits = NA, dataframe = "rows", na = "null")
  }, "")
  names <- names(outputs)
  quoted <- if (all(grepl("^[A-Za-z0-9_.:/ -]*$", names))) paste0('"', names, '"') else
    vapply(names, function(name) jsonlite::toJSON(name, auto_unbox = TRUE), "")
  paste0("{", paste0(quoted, ":", members, collapse = ","), "}")
}

json_numbers <- function(value) {
  text <- sprintf("%.15g", as.double(value))
  if (length(dim(value)) < 2L) return(paste0("[", paste(text, collapse = ","), "]"))
  if (!nrow(value) || !ncol(value)) return(if (nrow(value)) paste0("[", paste(rep("[]", nrow(value)), collapse = ","), "]") else "[]")
  by_column <- split(text, rep(seq_len(ncol(value)), each = nrow(value)))
  paste0("[", paste0("[", do.call(paste, c(unname(by_column), sep = ",")), "]", collapse = ","), "]")
}

api_output <- function(value) {
  if (is.matrix(value) && !is.null(colnames(value))) return(as.data.frame(value, row.names = NULL, optional = TRUE))
  if (!is.null(dim(value))) dimnames(value) <- NULL else names(value) <- NULL
  value
}

# The body (records, columns, or one record as an object of values) as predict()'s newdata.
api_newdata <- function(scorer, parsed) {
  if (!is.list(parsed) || !length(parsed)) body_form_stop()
  fields <- if (is.null(names(parsed))) api_records(parsed, scorer$max_rows) else api_columns(parsed, scorer$max_rows)
  rows <- unique(vapply(fields, api_rows, 0))
  if (length(rows) != 1L) input_stop("The fields of the body have different numbers of rows.")
  if (all(names(fields) %in% scorer$names)) return(api_by_input(scorer, fields))
  if (is.na(scorer$width)) api_fields_stop(scorer, names(fields))
  if (length(fields) != scorer$width) {
    input_stop(sprintf("Input \"%s\" takes rows of %d fields; the body has %d (%s).", scorer$names,
                       as.integer(scorer$width), length(fields), name_list(names(fields))))
  }
  api_type_check(scorer, scorer$names, fields)
  matrix(unlist(fields, use.names = FALSE), nrow = rows)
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

# Records as columns. Every record must have the same fields: a field left out of one record
# is an error, not a missing value (null is one).
api_records <- function(records, max_rows) {
  api_row_limit(length(records), max_rows)
  fields <- names(records[[1L]])
  if (is.null(fields) || !all(nzchar(fields))) body_form_stop()
  # Numbers in the same fields in every record, the usual body, in one pass; anything else
  # (text, null, arrays, fields in another order or missing) field by field below.
  flat <- unlist(records)
  n <- length(records)
  if ((is.double(flat) || is.integer(flat)) && length(flat) == n * length(fields) &&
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
  stats::setNames(lapply(fields, function(field) api_column(lapply(records, .subset2, field), field)), fields)
}

# Columns: an array of values per field; an object of single values is one record.
api_columns <- function(columns, max_rows) {
  if (!all(nzchar(names(columns)))) body_form_stop()
  arrays <- vapply(columns, function(column) is.list(column) && is.null(names(column)), NA)
  if (!any(arrays)) columns <- lapply(columns, list)
  api_row_limit(max(lengths(columns)), max_rows)
  stats::setNames(lapply(names(columns), function(field) api_column(columns[[field]], field)), names(columns))
}

# One field's values, one per row as parsed (a value, NULL for null, or an array of values):
# a vector, or a matrix for arrays of the same length.
api_column <- function(values, name) {
  if (!is.list(values) || !is.null(names(values))) {
    input_stop(sprintf("Field %s must hold an array of values, one per row.", quote_name(name)))
  }
  values[lengths(values) == 0L] <- list(NA)
  flat <- unlist(values)
  width <- unique(lengths(values))
  # Named elements come from objects; a longer or shorter result from arrays nested deeper.
  if (!is.atomic(flat) || !is.null(names(flat)) || length(width) != 1L || length(flat) != width * length(values)) {
    input_stop(sprintf("Field %s must hold a value, or an array of values of the same length, in every row.", quote_name(name)))
  }
  if (width == 1L) flat else matrix(flat, nrow = length(values), byrow = TRUE)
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
