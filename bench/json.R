# The JSON libraries the HTTP API could use, measured on what POST /predict does (make -C bench
# bench-json; not run by CI): jsonlite (Debian), yyjsonr and RcppSimdJson (CRAN; a library that
# is not installed is left out). Prints, per library:
#   - parse time (ms, median of repeated calls) of a 1-row and a 1,000-row records body of an
#     MLP-like model (64 features, numbers with 17 digits, as a client writes doubles), into
#     the lists the API reads (no data frame);
#   - write time of the 1,000-row answer (10 Float32 scores per row) with every number exact,
#     the library's own way (RcppSimdJson has no writer), and the API's writer beside them;
#   - the resident memory a child process gains over 200 bodies nested 10^5 deep, or how it fails;
#   - what comes of a NUL byte, an escaped NUL in a text, invalid UTF-8, 1e400, and the integers
#     9007199254740993 and 18446744073709551615;
#   - the doubles 1.0000000000000002 and 0.1 + 0.2 written and read back.
#
#   Rscript json.R [repetitions]

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[[1L]]) else 200L
loadNamespace("bit64")
libraries <- Filter(function(p) requireNamespace(p, quietly = TRUE), c("jsonlite", "yyjsonr", "RcppSimdJson"))

parsers <- list(
  jsonlite = function(text) jsonlite::parse_json(text, simplifyVector = FALSE, bigint_as_char = TRUE),
  yyjsonr = function(text) yyjsonr::read_json_str(text, opts = list(int64 = "bit64", arr_of_objs_to_df = FALSE,
                                                                     obj_of_arrs_to_df = FALSE, arr_of_arrs_to_matrix = FALSE)),
  RcppSimdJson = function(text) RcppSimdJson::fparse(text, max_simplify_lvl = "list", int64_policy = "integer64")
)
writers <- list(
  jsonlite = function(x) jsonlite::toJSON(x, digits = NA),
  yyjsonr = function(x) yyjsonr::write_json_str(x, opts = list(digits = -1))
)

set.seed(1)
body_of <- function(rows) {
  values <- matrix(rnorm(rows * 64), rows)
  fields <- sprintf("%.17g", values)
  dim(fields) <- dim(values)
  cells <- matrix(paste0('"f', rep(1:64, each = rows), '":', fields), rows)
  paste0("[", paste0("{", do.call(paste, c(lapply(1:64, function(j) cells[, j]), sep = ",")), "}", collapse = ","), "]")
}
bodies <- list(`1 row` = body_of(1), `1,000 rows` = body_of(1000))
# Float32 scores as R holds them: floats widened to doubles (24 bits of mantissa).
answer <- matrix(round(runif(10000) * 2^24) / 2^24, 1000)

median_ms <- function(f, n = reps) {
  times <- vapply(seq_len(n), function(i) system.time(f())[["elapsed"]], 0)
  # system.time() has 1 ms resolution: time batches of calls for the short ones.
  if (median(times) < 0.005) {
    batch <- 1000L
    times <- vapply(seq_len(max(5L, n %/% batch)), function(i) system.time(for (k in seq_len(batch)) f())[["elapsed"]] / batch, 0)
  }
  1000 * median(times)
}

# Memory over 200 deeply nested bodies, in a child so that a crash is the child's.
deep_memory <- function(library) {
  out <- tryCatch(callr::r(function(library, parse) {
    deep <- paste0(strrep("[", 1e5), strrep("]", 1e5))
    rss <- function() ps::ps_memory_info()[["rss"]] / 2^20
    before <- rss()
    failed <- tryCatch({
      for (i in 1:200) tryCatch(parse(deep), error = function(e) if (grepl("C stack", conditionMessage(e))) stop(e))
      NULL
    }, error = function(e) "overflows the C stack")
    if (is.null(failed)) sprintf("refused, +%.0f MB", rss() - before) else failed
  }, list(library = library, parse = parsers[[library]]), libpath = .libPaths()), error = function(e) "crashes the process")
  if (length(out) == 1L) out else "crashes the process"
}

# What a library makes of a hostile or exact value: its first element, or its error.
reading <- function(library, text) {
  warned <- FALSE
  value <- tryCatch(withCallingHandlers(parsers[[library]](text), warning = function(w) {
    warned <<- TRUE
    invokeRestart("muffleWarning")
  }), error = function(e) "error")
  if (identical(value, "error")) return("refused")
  if (warned) return("warns, reads garbage")
  first <- if (is.list(value)) value[[1L]] else value[1L]
  if (inherits(first, "integer64")) return(paste(as.character(first), "(integer64)"))
  if (is.character(first)) return(paste0(encodeString(first, quote = '"'), " (text)"))
  format(first, digits = 17)
}
raw_reading <- function(library, bytes) {
  text <- tryCatch(rawToChar(bytes), error = function(e) NULL)
  if (is.null(text)) {
    if (library == "yyjsonr") return(reading_raw(bytes))
    return("refused (R cannot hold the text)")
  }
  reading(library, text)
}
reading_raw <- function(bytes) {
  tryCatch({ yyjsonr::read_json_raw(bytes); "accepted" }, error = function(e) "refused")
}

rows <- lapply(libraries, function(library) {
  parse <- parsers[[library]]
  write <- writers[[library]]
  c(library = library,
    `parse 1 row (ms)` = sprintf("%.4f", median_ms(function() parse(bodies[[1]]))),
    `parse 1,000 rows (ms)` = sprintf("%.1f", median_ms(function() parse(bodies[[2]]), max(20L, reps %/% 10L))),
    `write 1,000 rows (ms)` = if (is.null(write)) "-" else sprintf("%.2f", median_ms(function() write(answer), max(20L, reps %/% 10L))),
    `200 bodies 10^5 deep` = deep_memory(library),
    `NUL byte` = raw_reading(library, charToRaw('["a b"]') |> (\(b) { b[4] <- as.raw(0); b })()),
    `"a\\u0000b"` = reading(library, '["a\\u0000b"]'),
    `invalid UTF-8` = raw_reading(library, c(charToRaw('["a'), as.raw(0xff), charToRaw('"]'))),
    `1e400` = reading(library, "[1e400]"),
    `9007199254740993` = reading(library, "[9007199254740993]"),
    `18446744073709551615` = reading(library, "[18446744073709551615]"),
    `1.0000000000000002 written` = if (is.null(write)) "-" else as.character(write(1.0000000000000002)),
    `0.1 + 0.2 written` = if (is.null(write)) "-" else as.character(write(0.1 + 0.2)))
})
api_write <- sprintf("%.2f", median_ms(function() mivela:::api_json(list(scores = answer), c(scores = "Float32")),
                                       max(20L, reps %/% 10L)))
table <- do.call(rbind, rows)
cat("JSON libraries (", R.version.string, "; ", paste(sprintf("%s %s", libraries, vapply(libraries, function(p) as.character(utils::packageVersion(p)), "")), collapse = ", "), ")\n\n", sep = "")
for (j in seq_len(ncol(table))[-1L]) cat(sprintf("%-28s %s\n", colnames(table)[[j]], paste(sprintf("%-22s", table[, j]), collapse = " ")))
cat(sprintf("%-28s %s\n", "", paste(sprintf("%-22s", table[, 1L]), collapse = " ")))
cat(sprintf("\nThe API's own writer (every Float32 as its shortest text), 1,000 rows: %s ms\n", api_write))
