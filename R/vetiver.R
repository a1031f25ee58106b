#' Version and deploy a session with vetiver
#'
#' With the vetiver package installed, [vetiver::vetiver_model()] takes a session of
#' [onnx_session()]: the model's bytes travel with it, so [vetiver::vetiver_pin_write()] stores
#' the model itself on a pins board and [vetiver::vetiver_pin_read()] gives back a model that
#' predicts as the one written, on any machine with mivela and the runtime.
#' [vetiver::vetiver_api()] then serves it with the endpoints of [serve()] behind vetiver's own
#' (`/ping`, `/metadata`, `/prototype`): `POST /predict` takes the same JSON records or columns
#' and refuses a body that does not fit the model with status 400 (413 for too many rows; the
#' `max_rows` argument of `vetiver_api()` sets the limit, 10,000 by default; `timeout` and
#' `workers` set the time limit per request and the workers that score, as for [serve()]). Under
#' `vetiver_api()`, plumber parses the body with its own JSON parser before the model sees it,
#' so a body that is not JSON at all gets plumber's answer to a failed parser (500), as for any
#' vetiver model; [serve()] and [onnx_api()] answer it with 400.
#'
#' What vetiver records about the model:
#' - the description: the model's inputs and outputs, with what the model says it is;
#' - the metadata: `required_pkgs` is `"mivela"`; `user` keeps what you give as `metadata`, and
#'   the model's own metadata ([model_metadata()]) as `onnx`;
#' - the prototype: for a model with one input per column (as converters of tabular pipelines
#'   export them), one column per input; for a model with one input `[batch, k]`, `k` columns
#'   named after the input (`X1`, `X2`, ...); none for other models.
#'
#' A session loaded with `keep_bytes = FALSE`, or by `RSession$from_path()`, holds no bytes to
#' store: make it with `onnx_session(path)`. A bundle or pin whose session holds no bytes (it
#' would load whatever file of the reader's disk its record names) is refused where it is
#' unbundled, with a `mivela_record_error`.
#'
#' @section Limits under vetiver:
#' Because plumber parses the body (with jsonlite) before the package's endpoint runs, the
#' limits of [serve()] come too late there: the endpoint refuses a body over its size limit,
#' nested too deep or holding a NUL only after plumber has read and parsed it. Until then an
#' API of `vetiver_api()` has no limit on a body's size (plumber reads all of it into R and
#' parses it while every other request waits), and jsonlite keeps about 8 MB of memory for good
#' for each body of deeply nested arrays (200 bodies 10^5 deep: 1.5 GB, `bench/json.R`). Before exposing one beyond the loopback interface:
#' - set `options(plumber.maxRequestSize = )` (bytes) before the router is made, so that
#'   plumber refuses larger bodies from their headers (with a text answer, status 413);
#' - put it behind a proxy that bounds bodies and clients' time; or serve the model with
#'   [serve()], which refuses every such body before any parser runs.
#'
#' @section Pins from someone else:
#' A pin is code as well as data. The model is stored as a bundle (bundle's format, saved with
#' R's serialization), and reading it (`vetiver_pin_read()`) unserializes R objects, whose
#' functions run when they are called: unbundling runs the bundle's own `situate()` function,
#' which for a pin written by mivela only loads mivela, but a pin written by someone else can
#' carry any code, run with your rights when the API starts. Read pins only from boards whose
#' writers you trust, as you would run their R scripts.
#'
#' @name vetiver-mivela
#' @examplesIf !is.na(onnx_runtime_path()) && requireNamespace("vetiver", quietly = TRUE) && requireNamespace("pins", quietly = TRUE)
#' session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
#' v <- vetiver::vetiver_model(session, "iris-logreg")
#' v
#'
#' board <- pins::board_temp()
#' vetiver::vetiver_pin_write(board, v)
#' restored <- vetiver::vetiver_pin_read(board, "iris-logreg")
#' predict(restored, iris[1:3, 1:4])
#'
#' # An API with vetiver's endpoints and POST /predict; plumber::pr_run() would serve it.
#' router <- vetiver::vetiver_api(plumber::pr(), restored)
NULL

#' @exportS3Method vetiver::vetiver_create_description
vetiver_create_description.onnx_session <- function(model) {
  describe <- function(table) paste(sprintf("%s: %s", table$name, table$type), collapse = ", ")
  meta <- model_metadata(model)
  said <- c(meta$description, meta$graph_description)
  said <- said[!is.na(said) & nzchar(said)]
  what <- if (length(said)) sub("[.]$", "", said[[1L]]) else "An ONNX model"
  sprintf("%s; inputs %s; outputs %s", what, describe(as.data.frame(model_inputs(model))),
          describe(as.data.frame(model_outputs(model))))
}

#' @exportS3Method vetiver::vetiver_create_meta
vetiver_create_meta.onnx_session <- function(model, metadata) {
  user <- c(metadata, list(onnx = unclass(model_metadata(model))))
  vetiver::vetiver_meta(user, required_pkgs = "mivela")
}

#' @exportS3Method vetiver::vetiver_ptype
vetiver_ptype.onnx_session <- function(model, ...) {
  table <- as.data.frame(model_inputs(model))
  columns <- vapply(table$dims, function(d) length(d) <= 2L && (length(d) < 2L || identical(d[[2L]], 1)), NA)
  if (nrow(table) > 1L && all(columns) && all(table$kind == "Tensor")) {
    return(prototype_frame(table$name, table$element_type))
  }
  dims <- table$dims[[1L]]
  if (nrow(table) == 1L && length(dims) == 2L && !is.na(dims[[2L]])) {
    return(prototype_frame(paste0(table$name, seq_len(dims[[2L]])), rep(table$element_type, dims[[2L]])))
  }
  NULL
}

# A data frame without rows, a column of the R type that stands for each element type.
prototype_frame <- function(names, element_types) {
  columns <- lapply(element_types, function(type) {
    if (identical(type, "String")) character() else if (identical(type, "Bool")) logical() else
      if (grepl("^U?[Ii]nt", type)) integer() else double()
  })
  structure(stats::setNames(columns, names), class = "data.frame", row.names = integer())
}

#' @exportS3Method vetiver::vetiver_prepare_model
vetiver_prepare_model.onnx_session <- function(model) bundle::bundle(model)

# The session goes into a bundle, as vetiver keeps models whose R object holds native handles.
# Unbundled in a process where nothing has loaded mivela yet (a deployed API that only reads the
# pin), its situate() loads it, so that the session's methods and these ones are there.
#' @exportS3Method bundle::bundle
bundle.onnx_session <- function(x, ...) {
  record <- .Call(mivela_session_record, x)
  if (is.null(record) || is.null(record$model)) {
    mivela_stop("vetiver stores the model's bytes: make the session with onnx_session(path), keeping them (keep_bytes = TRUE).",
                "mivela_option_error")
  }
  bundle::bundle_constr(object = x, desc_class = "onnx_session", situate = bundle::situate_constr(function(object) {
    loadNamespace("mivela")$unbundled_session(object)
  }))
}

# A bundle is handed over like any saved session: one whose record holds no bytes would load a
# file of the reader's disk under the bundle's description, so it is refused here too.
unbundled_session <- function(object) {
  record <- if (typeof(object) == "externalptr") .Call(mivela_session_record, object)
  if (is.null(record) || !is.raw(record$model)) {
    mivela_stop("Not a usable session record: a bundled session holds the model's bytes, and this one holds none.",
                "mivela_record_error")
  }
  object
}

#' @exportS3Method vetiver::handler_startup
handler_startup.onnx_session <- function(vetiver_model) {
  ready_session(vetiver_model$model)
  invisible()
}

#' @exportS3Method vetiver::handler_predict
handler_predict.onnx_session <- function(vetiver_model, ..., max_rows = 10000, max_bytes = NULL, timeout = 30, workers = 1) {
  scorer <- api_scorer(vetiver_model$model, max_rows, max_bytes, timeout)
  api_handler(scorer, scoring_workers(scorer, workers))
}
