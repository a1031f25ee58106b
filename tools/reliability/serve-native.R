# make fuzz-server / make soak-server: serve(engine = "native") on the loopback interface, in a
# process of its own, fed by this process.
#
#   fuzz: random bytes to the request handler, two ways: valid bodies of records and columns
#         mutated at random (bit flips, bytes set to edge values, truncations, regions deleted or
#         repeated, brackets and quotes inserted) sent as POST /predict bodies; and whole
#         requests (request line, headers, body) mutated the same way, written to a socket of
#         their own. Every answer must be HTTP with a JSON body, a 200 holding the model's outputs
#         or a refusal with the package's error, class and a 4xx status; a mutated request may get
#         libmicrohttpd's own 400 or a closed connection instead. /health must answer after every
#         batch.
#   soak: mixed requests (scored bodies of 1 to 1,000 rows checked against predict(), hostile
#         bodies, GET /health and /inputs) eight at a time; every answer right (the httpuv
#         engine's text for predict()'s outputs), and resident memory after the warm-up grows by
#         less than 20 MB.
#
# Ends with "N passed, M failed": each request is a case; a wrong answer, a server that stops
# answering, or memory that grows is a finding.
#
# Usage: Rscript tools/reliability/serve-native.R fuzz|soak [requests] [seed]

source("tools/reliability/common.R")

args <- commandArgs(trailingOnly = TRUE)
mode <- match.arg(args[[1L]], c("fuzz", "soak"))
requests <- if (length(args) >= 2L) as.integer(args[[2L]]) else if (mode == "fuzz") 20000L else 100000L
set.seed(if (length(args) >= 3L) as.integer(args[[3L]]) else 20270104L)

model <- system.file("extdata", "iris_logreg.onnx", package = "mivela")
session <- onnx_session(model, threads = 1)
port <- httpuv::randomPort(host = "127.0.0.1")
url <- sprintf("http://127.0.0.1:%d", port)
# A mutated request may promise more bytes than it sends: its connection is closed after 1 s idle.
server <- callr::r_bg(function(model, port) {
  mivela::serve(mivela::onnx_session(model, threads = 1), engine = "native", port = port, max_rows = 1000, quiet = TRUE,
                io_timeout = 1, block = TRUE)
}, args = list(model = model, port = port), libpath = .libPaths(), supervise = TRUE)
deadline <- Sys.time() + 60
while (!isTRUE(tryCatch(curl::curl_fetch_memory(paste0(url, "/health"))$status_code == 200L, error = function(e) FALSE))) {
  if (!server$is_alive() || Sys.time() > deadline) stop("the server did not start: ", paste(server$read_all_error_lines(), collapse = "\n"))
  Sys.sleep(0.1)
}
server_rss <- function() server$get_memory_info()[["rss"]] / 2^20
passed <- 0
failed <- 0
finding <- function(what) {
  failed <<- failed + 1
  if (failed <= 20) cat("FINDING:", what, "\n")
}

rows_body <- function(n, columns = FALSE) {
  rows <- iris[sample(150, n, replace = TRUE), 1:4]
  rownames(rows) <- NULL
  list(rows = rows, body = charToRaw(as.character(if (columns) jsonlite::toJSON(as.list(rows), digits = NA) else
    jsonlite::toJSON(rows, digits = NA))))
}

mutate <- function(bytes) {
  n <- length(bytes)
  for (k in seq_len(sample(1:4, 1))) {
    n <- length(bytes)
    if (n == 0L) return(as.raw(sample(0:255, 8, replace = TRUE)))
    at <- sample(n, 1)
    bytes <- switch(sample(6, 1),
      { bytes[at] <- xor(bytes[at], as.raw(2^sample(0:7, 1))); bytes },
      { bytes[at] <- as.raw(sample(c(0, 0x7f, 0x80, 0xff, 0x22, 0x5c), 1)); bytes },
      bytes[seq_len(at - 1L)],
      bytes[-seq(at, min(n, at + sample(16, 1)))],
      c(bytes[seq_len(at)], rep(bytes[seq(at, min(n, at + 8L))], sample(2:40, 1)), bytes[-seq_len(at)]),
      c(bytes[seq_len(at)], charToRaw(sample(c("[", "{", "]", "}", "\"", ",", ":", "\\u0000", "1e999", "-", "\\"), 1)),
        bytes[-seq_len(at)]))
  }
  bytes
}

# An answer as the API gives it: JSON, a 200 of the model's outputs or a 4xx with the error.
answer_ok <- function(status, body) {
  parsed <- tryCatch(jsonlite::parse_json(body), error = function(e) NULL)
  if (is.null(parsed)) return(FALSE)
  if (status == 200L) return(identical(names(parsed), "probabilities"))
  status %in% c(400L, 411L, 413L, 415L) && is.character(parsed$class) && startsWith(parsed$error, as.character(status))
}

pool <- curl::new_pool(host_con = 8)
post <- function(body, check) {
  force(check)
  handle <- curl::new_handle(url = paste0(url, "/predict"), customrequest = "POST", postfields = body, timeout = 30)
  curl::handle_setheaders(handle, "Content-Type" = "application/json")
  curl::multi_add(handle, pool = pool, done = function(r) check(r$status_code, rawToChar(r$content)),
                  fail = function(e) finding(paste("request failed:", e)))
}
health_ok <- function() {
  ok <- tryCatch(curl::curl_fetch_memory(paste0(url, "/health"), handle = curl::new_handle(timeout = 5))$status_code == 200L,
                 error = function(e) FALSE)
  if (!ok) finding("/health did not answer")
  ok
}

# A whole request written to a socket of its own; the first line of its answer, or "" for a
# connection closed without one.
raw_request <- function(bytes) {
  con <- socketConnection("127.0.0.1", port, open = "r+b", blocking = TRUE, timeout = 5)
  on.exit(close(con))
  writeBin(bytes, con)
  line <- tryCatch(readLines(con, n = 1L, warn = FALSE), error = function(e) character())
  if (length(line)) line else ""
}

if (mode == "fuzz") {
  bodies <- c(lapply(c(1, 3, 20), function(n) rows_body(n)$body), lapply(c(1, 5), function(n) rows_body(n, TRUE)$body))
  for (i in seq_len(requests)) {
    if (i %% 10L != 0L) {
      post(mutate(bodies[[sample(length(bodies), 1)]]), function(status, text) {
        if (answer_ok(status, text)) passed <<- passed + 1 else finding(sprintf("answer %d: %s", status, substr(text, 1, 200)))
      })
    } else {
      body <- bodies[[sample(length(bodies), 1)]]
      head <- sprintf("POST /predict HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
                      length(body))
      line <- raw_request(mutate(c(charToRaw(head), body)))
      if (line == "" || grepl("^HTTP/1\\.[01] [2-5][0-9][0-9] ", line)) passed <<- passed + 1 else finding(paste("status line:", line))
    }
    if (i %% 8L == 0L) invisible(curl::multi_run(pool = pool))
    if (i %% 500L == 0L && !health_ok()) break
  }
  invisible(curl::multi_run(pool = pool))
} else {
  hostile <- lapply(list(
    paste0(strrep("[", 2e4), strrep("]", 2e4)), '[{"a": 1e400, "b": 2, "c": 3, "d": 4}]',
    c(charToRaw('[{"a": 1, "b": 2, "c": 3, "d": 4'), as.raw(0), charToRaw("}]")), "[]", '{"a": [1, 2'
  ), function(b) if (is.raw(b)) b else charToRaw(b))
  # The answer is the httpuv engine's text for predict()'s outputs, byte for byte.
  scorer <- mivela:::api_scorer(session, max_rows = 1000)
  check_scored <- function(rows) {
    force(rows)
    function(status, text) {
      outputs <- predict(session, unname(as.matrix(rows)), simplify = FALSE, integer64 = TRUE)
      expected <- mivela:::json_text(mivela:::api_json(outputs, scorer$output_types))
      if (status == 200L && identical(text, expected)) passed <<- passed + 1 else finding(sprintf("scored %d: %s, not %s", status, substr(text, 1, 200), substr(expected, 1, 200)))
    }
  }
  check_refused <- function(status, text) {
    if (status == 400L && answer_ok(status, text)) passed <<- passed + 1 else finding(sprintf("refused %d: %s", status, substr(text, 1, 200)))
  }
  # Memory is measured after the warm-up: a tenth of the requests, and at least 5,000 (half of a
  # short run), by when this process and the server's threads have made their largest allocations.
  warm <- min(requests %/% 2L, max(requests %/% 10L, 5000L))
  for (i in seq_len(requests)) {
    kind <- i %% 10L
    if (kind < 6L) {
      made <- rows_body(if (kind == 0L) 1000L else sample(1:20, 1), columns = kind == 5L)
      post(made$body, check_scored(made$rows))
    } else if (kind < 9L) {
      post(hostile[[sample(length(hostile), 1)]], check_refused)
    } else {
      handle <- curl::new_handle(url = paste0(url, if (i %% 20L == 9L) "/health" else "/inputs"))
      curl::multi_add(handle, pool = pool, done = function(r) {
        if (r$status_code == 200L) passed <<- passed + 1 else finding(paste("GET:", r$status_code))
      }, fail = function(e) finding(paste("GET failed:", e)))
    }
    if (i %% 8L == 0L) invisible(curl::multi_run(pool = pool))
    if (i == warm) {
      invisible(curl::multi_run(pool = pool))
      before <- server_rss()
    }
  }
  invisible(curl::multi_run(pool = pool))
  after <- server_rss()
  cat(sprintf("the server's resident memory after the warm-up %.1f MB, after %d requests %.1f MB\n", before, requests, after))
  if (after - before < 20) passed <- passed + 1 else finding(sprintf("memory grew by %.1f MB", after - before))
}
if (health_ok()) passed <- passed + 1
server$kill()
finish(passed, failed)
