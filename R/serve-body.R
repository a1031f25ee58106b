# What POST /predict refuses before any parser runs, and the parse itself: the size of a body
# and its type from the headers, NUL characters and nesting from a scan of its bytes; then
# yyjsonr, which refuses invalid UTF-8 and numbers beyond a double, and keeps integers beyond
# 2^53 exact (as bit64::integer64).

# Deeper than any input needs (a batch of images is 4 deep inside a columns body); jsonlite
# leaks memory on deep bodies and yyjsonr overflows the C stack, so none reaches them.
api_max_depth <- 32L

# The default max_bytes: 64 bytes for each number and 256 for each text a row holds (the
# fixed dimensions after the first of every input; an open one counts as one), times
# max_rows, and 64 KiB for the rest.
api_default_bytes <- function(table, max_rows) {
  per_row <- vapply(table$dims, function(d) prod(if (length(d) > 1L) d[-1L][!is.na(d[-1L])] else 1), 0)
  cost <- ifelse(table$element_type %in% "String", 256, 64)
  max_rows * sum(per_row * cost) + 65536
}

# The request's headers, checked before its body is read: httpuv's onHeaders in serve(), the
# handler itself under other routers. NULL when they pass.
api_header_stop <- function(req, max_bytes) {
  if (api_length_within(req, max_bytes)) return(invisible())
  length <- req$CONTENT_LENGTH
  if (length(length) && nzchar(length)) {
    bytes <- suppressWarnings(as.numeric(length))
    if (is.na(bytes) || bytes < 0) input_stop("The request's Content-Length is not a number of bytes.")
    if (bytes > max_bytes) api_size_stop(bytes, max_bytes)
  } else if (length(req$HTTP_TRANSFER_ENCODING) && nzchar(req$HTTP_TRANSFER_ENCODING)) {
    # A chunked body has no size until it has all been read: send one with its length.
    mivela_stop("The request has no Content-Length: this API takes bodies of a stated size only.",
              "mivela_length_required_error")
  }
  invisible()
}

# A Content-Length of plain digits within the limit, the usual request: passed without the
# handlers and warnings of the full check.
api_length_within <- function(req, max_bytes) {
  bytes <- if (is.character(req$CONTENT_LENGTH) && length(req$CONTENT_LENGTH) == 1L) strtoi(req$CONTENT_LENGTH, 10L) else NA
  !is.na(bytes) && bytes >= 0L && bytes <= max_bytes
}

api_size_stop <- function(bytes, max_bytes) {
  mivela_stop(sprintf("The body has %.0f bytes; this API takes at most %.0f.", bytes, max_bytes),
            "mivela_body_too_large_error")
}

# JSON only, as application/json or a type ending in +json: a browser sends a form or text
# from another site's page without asking first, never JSON, so no page a user visits can
# make a local API score.
api_type_check_header <- function(type) {
  if (identical(type, "application/json")) return(invisible())
  if (!length(type) || !grepl("^application/([a-z0-9.-]+\\+)?json[[:space:]]*(;|$)", tolower(type[[1L]]))) {
    mivela_stop(sprintf("The body must be sent as JSON (Content-Type: application/json); it was sent as %s.",
                      if (length(type) && nzchar(type[[1L]])) encodeString(type[[1L]], quote = "'") else "no type"),
              "mivela_content_type_error")
  }
}

# A body refused for what a scan of its bytes finds: none, a NUL byte, nesting too deep. The
# scan's facts (body_facts()) when it passes.
api_scan <- function(body) {
  if (!length(body)) input_stop("The request has no body: send the rows as JSON.")
  facts <- body_facts(body)
  if (facts[["nul_byte"]]) input_stop("The request body is not JSON: it holds a NUL byte.")
  if (facts[["depth"]] > api_max_depth) {
    input_stop(sprintf("The request body nests %d deep; this API takes at most %d.", facts[["depth"]], api_max_depth))
  }
  facts
}

# What one native pass over the bytes finds: the deepest nesting of arrays and objects (brackets
# inside texts not counted), a NUL byte, an escaped NUL (\u0000), and a run of ten digits or more
# not part of a decimal number (an integer that may be beyond 32 bits, which yyjsonr gives as
# integer64; inside a text too: the slower path is right there as well).
body_facts <- function(body) {
  facts <- call_native(.Call(mivela_body_scan, body))
  list(depth = facts[[1L]], nul_byte = facts[[2L]] == 1L, nul_escape = facts[[3L]] == 1L, big_integer = facts[[4L]] == 1L)
}

# The body parsed, or refused with 400 before the parser sees anything it cannot take (`facts`:
# those of api_scan(), which has passed it already).
api_parse <- function(body, facts = api_scan(body), frame = FALSE) {
  # yyjsonr cuts a text at an escaped NUL without a word.
  if (facts[["nul_escape"]]) input_stop("The request body holds a NUL character (\\u0000), which no input takes.")
  # yyjsonr reads -2147483648, a whole number of 32 bits, as R's NA: as a double it is exact.
  # (Its ten digits are a run the scan has found, unless they are part of a decimal number.)
  if (facts[["big_integer"]] && length(grepRaw("-2147483648", body, fixed = TRUE))) {
    body <- charToRaw(gsub("([\\[,:][[:space:]]*-2147483648)([[:space:]]*[]},])", "\\1.0\\2", rawToChar(body),
                           perl = TRUE, useBytes = TRUE))
  }
  # yyjsonr prints where a body fails, which the client gets in the message instead.
  if (!quiet_output$held) {
    sink(quiet_connection())
    on.exit(sink())
  }
  withCallingHandlers(
    tryCatch(yyjsonr::read_json_raw(body, opts = if (frame) api_frame_options else api_read_options),
             error = function(e) input_stop(paste("The request body is not JSON:", sub("^Error parsing JSON ", "", conditionMessage(e))))),
    # An integer beyond 2^63 - 1, which bit64 cannot hold.
    warning = function(w) input_stop("The request body holds an integer beyond 9223372036854775807, the largest R can hold."))
}

# While serve() runs, and in a worker, the output goes to the null device for good (`held`), so
# that no parse needs a sink of its own: two sink() calls cost a single-row request more than
# its parse.
quiet_output <- new.env(parent = emptyenv())
quiet_output$held <- FALSE

# The output sent to the null device until `undo()`, which is returned.
hold_output_quiet <- function() {
  sink(quiet_connection())
  quiet_output$held <- TRUE
  function() {
    quiet_output$held <- FALSE
    sink()
  }
}

# One connection to the null device for the process, opened when first needed: sinking there
# costs a tenth of capture.output().
quiet_connection <- local({
  connection <- NULL
  function() {
    if (!isTRUE(tryCatch(isOpen(connection), error = function(e) FALSE))) connection <<- file(nullfile(), "w")
    connection
  }
})

api_read_options <- list(int64 = "bit64", length1_array_asis = TRUE, arr_of_objs_to_df = FALSE,
                         obj_of_arrs_to_df = FALSE, arr_of_arrs_to_matrix = FALSE)
# Records read as a data frame, its columns made in C: for the usual body, records of numbers.
api_frame_options <- utils::modifyList(api_read_options, list(arr_of_objs_to_df = TRUE))

# The body parsed for api_newdata(): records of numbers, the usual body, as a data frame of
# numeric columns, made in C; any other body (columns, text, null, arrays, a field missing from
# a record, which the data frame would hold as NA) as parsed values, checked field by field.
api_parse_rows <- function(body, facts) {
  if (!facts[["big_integer"]] && length(body) && body[[1L]] == as.raw(0x5b)) {
    parsed <- api_parse(body, facts, frame = TRUE)
    if (is.data.frame(parsed) && length(parsed) && nrow(parsed) && all(nzchar(names(parsed)))) {
      types <- vapply(parsed, typeof, "")
      if (all(types == "double" | types == "integer") && !anyNA(parsed)) return(parsed)
    }
  }
  api_parse(body, facts)
}

# The values of a field, one per row, as one vector, with integers beyond 32 bits kept exact:
# integer64 with the other whole numbers, doubles when some are not whole.
api_combine <- function(values) {
  big <- vapply(values, inherits, NA, "integer64")
  if (!any(big)) return(unlist(values))
  numbers <- vapply(values, function(v) is.numeric(v) || (is.logical(v) && all(is.na(v))), NA)
  if (!all(numbers)) return(unlist(lapply(values, function(v) if (inherits(v, "integer64")) as.character(v) else v)))
  whole <- vapply(values[!big], function(v) all(is.na(v) | v == round(v)), NA)
  if (all(whole)) return(do.call(c, lapply(values, bit64::as.integer64)))
  unlist(lapply(values, as.double))
}
