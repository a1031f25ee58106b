# serve(engine = "native"): the same API served from the package's native library, on threads
# of its own (src/lib/serving/): libmicrohttpd's event loop reads the requests, simdjson parses
# the bodies, and scoring threads run the session, so that R is free while it serves. The
# endpoints, answers and refusals are those of the httpuv engine (R/serve.R), worked out here
# once from the same scorer.

# The element types the native server reads from a body, and those it refuses at the start.
native_input_types <- c("Float32", "Float64", "Float16", "Bfloat16", "Int8", "Int16", "Int32", "Int64", "Uint8", "Uint16",
                        "Uint32", "Uint64", "Bool", "String")

serve_native <- function(session, port, host, max_rows, max_bytes, timeout, threads = NULL, block = FALSE, quiet = FALSE,
                         max_connections = 4096, io_timeout = 15, io_threads = 4) {
  if (!isTRUE(call_native(.Call(mivela_server_available)))) {
    mivela_stop(paste("serve(engine = \"native\") needs mivela built with libmicrohttpd and simdjson: install the system",
                      "packages libmicrohttpd-dev and libsimdjson-dev (Debian, Ubuntu) and reinstall mivela."),
                "mivela_missing_package_error")
  }
  if (is.null(threads)) threads <- max(1L, min(8L, parallel::detectCores(logical = FALSE), na.rm = TRUE))
  for (limit in list(list("threads", threads, 1, 256), list("max_connections", max_connections, 1, 1e6),
                     list("io_timeout", io_timeout, 1, 86400), list("io_threads", io_threads, 1, 64),
                     list("port", port, 0, 65535))) {
    value <- limit[[2L]]
    if (!is_whole_number(value, limit[[3L]]) || value > limit[[4L]]) {
      option_stop(limit[[1L]], sprintf("a whole number from %s to %s", format(limit[[3L]]), format(limit[[4L]])), value)
    }
  }
  scorer <- api_scorer(session, max_rows, max_bytes, timeout)
  native_model_check(session)
  serve_host_check(host, scorer)
  plan <- native_plan(scorer)
  options <- list(host = as.character(host), port = as.double(port), threads = as.double(threads), io_threads = as.double(io_threads),
                  max_connections = as.double(max_connections), io_timeout = as.double(io_timeout))
  handle <- call_native(.Call(mivela_server_start, session, plan, options))
  server <- structure(list(handle = handle, host = host), class = "mivela_server")
  if (!quiet) message(sprintf("Running the API at %s (native)", server_url(server)))
  if (!isTRUE(block)) return(server)
  # A script's server: it runs until R is interrupted, and stops then.
  on.exit(close(server), add = TRUE)
  repeat Sys.sleep(0.2)
}

# What the native server is told: the inputs and how the body maps to them, how each output's
# numbers are written, the limits, and the texts of GET /inputs and of the 503.
native_plan <- function(scorer) {
  table <- as.data.frame(model_inputs(scorer$session))
  outputs <- as.data.frame(model_outputs(scorer$session))
  # The inputs' types as predict()'s refusals show them.
  shown <- vapply(session_signature(scorer$session)$inputs, function(input) format_type(input$type), "")
  list(inputs = list(name = table$name, element_type = table$element_type, dims = lapply(table$dims, as.double), shown = shown),
       width = as.double(scorer$width),
       outputs = list(name = outputs$name, kind = vapply(outputs$element_type, json_number_kind, 0L, USE.NAMES = FALSE),
                      maps = outputs$kind != "Tensor"),
       max_rows = as.double(scorer$max_rows), max_bytes = as.double(scorer$max_bytes),
       timeout = if (is.null(scorer$timeout)) 0 else scorer$timeout,
       timeout_text = if (is.null(scorer$timeout)) "" else format(scorer$timeout),
       inputs_json = as.character(jsonlite::toJSON(scorer$inputs, auto_unbox = TRUE)))
}

# Models whose inputs or outputs the native server cannot carry are refused here, saying why;
# the httpuv engine serves them.
native_model_check <- function(session) {
  inputs <- as.data.frame(model_inputs(session))
  outputs <- as.data.frame(model_outputs(session))
  why <- character()
  for (i in seq_len(nrow(inputs))) {
    rank <- length(inputs$dims[[i]])
    if (inputs$kind[[i]] != "Tensor" || !inputs$element_type[[i]] %in% native_input_types) {
      why <- c(why, sprintf("input %s is a %s (it reads tensors of %s)", quote_name(inputs$name[[i]]), inputs$type[[i]],
                            paste(native_input_types, collapse = ", ")))
    } else if (!rank %in% 1:2) {
      why <- c(why, sprintf("input %s has %d dimensions (it reads inputs of one or two: rows, and fields)",
                            quote_name(inputs$name[[i]]), rank))
    }
  }
  # A classifier's sequence of maps is written from the tensor the session reads in its place
  # (a dropped ZipMap); the native library refuses one that is not (mivela_server_start).
  for (i in seq_len(nrow(outputs))) {
    if (outputs$kind[[i]] != "Tensor" && !native_class_maps(outputs$type[[i]])) {
      why <- c(why, sprintf("output %s is a %s (it writes tensors, and a classifier's probabilities)",
                            quote_name(outputs$name[[i]]), outputs$type[[i]]))
    }
  }
  if (length(why)) {
    mivela_stop(sprintf("serve(engine = \"native\") cannot serve this model: %s. Serve it with engine = \"httpuv\".",
                        paste(why, collapse = "; ")), "mivela_unsupported_type_error")
  }
  invisible()
}

native_class_maps <- function(type) grepl("^Sequence\\(Map\\((Int64|String) -> Float32\\)\\)$", type)

server_state <- function(server) {
  state <- call_native(.Call(mivela_server_state, server$handle))
  stats::setNames(as.list(state), c("running", "port", "requests", "scored", "refused", "failed", "connections", "waiting"))
}

server_url <- function(server) {
  host <- if (grepl(":", server$host, fixed = TRUE)) sprintf("[%s]", server$host) else server$host
  sprintf("http://%s:%d", host, as.integer(server_state(server)$port))
}

#' A native model server
#'
#' `serve(session, engine = "native")` returns at once with a server that answers on threads of
#' the package's native library while R goes on; `print()` shows where it listens and what it
#' has answered, `close()` stops it and frees its threads. A server is also stopped when its
#' handle is collected or R exits. While it runs, `close()` of its session is refused.
#'
#' @param x,con A server made by [serve()] with `engine = "native"`.
#' @param ... Not used.
#' @return `print()`: the server, invisibly. `close()`: `NULL`, invisibly.
#' @examplesIf !is.na(onnx_runtime_path()) && isTRUE(mivela:::native_server_built())
#' session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
#' server <- serve(session, engine = "native", port = 0, quiet = TRUE)
#' server
#' close(server)
#' @name native_server
NULL

#' @rdname native_server
#' @export
print.mivela_server <- function(x, ...) {
  state <- server_state(x)
  if (!state$running) {
    cat("<mivela_server> stopped\n")
    return(invisible(x))
  }
  cat(sprintf("<mivela_server> native, at %s\n", server_url(x)))
  cat(sprintf("  requests answered: %.0f (%.0f scored, %.0f refused, %.0f failed); %.0f connections open, %.0f bodies waiting\n",
              state$requests, state$scored, state$refused, state$failed, state$connections, state$waiting))
  invisible(x)
}

#' @rdname native_server
#' @export
close.mivela_server <- function(con, ...) {
  call_native(.Call(mivela_server_stop, con$handle))
  invisible(NULL)
}

native_server_built <- function() isTRUE(call_native(.Call(mivela_server_available)))

# close() of a session that a native server holds is refused: the server would go on scoring
# with a model the user meant to release.
native_serving_check <- function(session) {
  if (typeof(session) != "externalptr") return(invisible())
  serving <- call_native(.Call(mivela_server_serving, session))
  if (serving > 0L) {
    mivela_stop(sprintf("The session is serving (%d native server%s): close() the server first, then the session.",
                        serving, if (serving > 1L) "s" else ""), "mivela_session_in_use_error")
  }
  invisible()
}
