# Reading Parquet and CSV files in batches of rows, and writing outputs a batch at a time, for
# predict_files(). Parquet goes through nanoparquet, a row group at a time (the least a Parquet
# reader can take), each row group then cut into batches; CSV through a connection, a batch of
# lines at a time. Only the columns asked for are kept of what is read.

file_format <- function(path) {
  ext <- tolower(tools::file_ext(path))
  ifelse(ext %in% c("parquet", "pq"), "parquet", ifelse(ext %in% c("csv", "txt"), "csv", NA_character_))
}

require_parquet <- function(what) need_package("nanoparquet", what)

# nanoparquet reads a single row group with a routine it does not export; it is looked up by name
# so that the package needs no `:::`. Its index is checked against the file's metadata first,
# since the routine does not check it.
parquet_row_group <- function(path, group) {
  read_group <- utils::getFromNamespace("read_parquet_row_group", "nanoparquet")
  read_group(path, group, options = nanoparquet::parquet_options(class = "data.frame"))
}

parquet_stop <- function(path, e) file_stop(path, paste("is not a Parquet file that can be read:", conditionMessage(e)), e)

file_stop <- function(path, what, parent = NULL, class = "mivela_file_error") {
  mivela_stop(sprintf("The file %s %s", quote_name(path), what), c(class, "mivela_file_error"), parent = parent)
}

# A column's kind as predict() takes it: numbers (double, integer, logical) or text.
column_kind <- function(r_type) {
  ifelse(r_type %in% c("double", "numeric", "integer", "logical"), "number", ifelse(r_type %in% c("character", "factor"), "text", r_type))
}

# The columns of a file and their kinds, read from its footer (Parquet) or from its header and
# first lines (CSV), before any row is scored.
file_columns <- function(path) {
  format <- file_format(path)
  if (format == "parquet") {
    schema <- tryCatch(nanoparquet::read_parquet_schema(path),
                       error = function(e) parquet_stop(path, e))
    schema <- schema[!is.na(schema$r_col), ]
    return(stats::setNames(column_kind(schema$r_type), schema$name))
  }
  first <- csv_head(path)
  stats::setNames(column_kind(vapply(first, function(column) class(column)[[1L]], "")), names(first))
}

# The first lines of a CSV file, which show its columns' kinds.
csv_head <- function(path) {
  tryCatch(utils::read.csv(path, nrows = 1000L, check.names = FALSE, stringsAsFactors = FALSE),
           error = function(e) file_stop(path, paste("is not a CSV file that can be read:", conditionMessage(e)), e))
}

# Refuses a file that lacks a column asked for, or has one of another kind than the model takes.
check_file_columns <- function(path, needed, kinds) {
  have <- file_columns(path)
  missing <- setdiff(needed, names(have))
  if (length(missing)) {
    file_stop(path, sprintf("has no column %s.", quote_name(missing[[1L]])), class = "mivela_column_error")
  }
  for (name in names(kinds)) {
    if (!is.na(kinds[[name]]) && have[[name]] != kinds[[name]] && have[[name]] != "unknown") {
      file_stop(path, sprintf("has the column %s as %s, where %s are needed.", quote_name(name),
                              kind_words(have[[name]]), kind_words(kinds[[name]])), class = "mivela_column_error")
    }
  }
  invisible(have)
}

kind_words <- function(kind) switch(kind, number = "numbers", text = "text", kind)

# A reader of `path`'s `columns`, `rows` at a time: `next_batch()` gives a data frame, or NULL at
# the end; `close()` ends it. `keep`: the key columns, whose classes CSV keeps as they are.
file_batches <- function(path, columns, rows, keep = character()) {
  if (file_format(path) == "parquet") parquet_batches(path, columns, rows) else csv_batches(path, columns, rows, keep)
}

parquet_batches <- function(path, columns, rows) {
  groups <- tryCatch(nanoparquet::read_parquet_metadata(path)$row_groups$num_rows,
                     error = function(e) parquet_stop(path, e))
  group <- 0L
  held <- NULL
  next_batch <- function() {
    while (is.null(held) || !nrow(held)) {
      if (group >= length(groups)) return(NULL)
      held <<- tryCatch(parquet_row_group(path, group)[columns],
                        error = function(e) file_stop(path, sprintf("is damaged: its row group %d cannot be read.", group + 1L), e))
      group <<- group + 1L
    }
    take <- min(rows, nrow(held))
    batch <- held[seq_len(take), , drop = FALSE]
    held <<- held[-seq_len(take), , drop = FALSE]
    batch
  }
  list(next_batch = next_batch, close = function() held <<- NULL)
}

# Each batch is read with the column classes that the first lines show (type detection on every
# batch costs ten times the reading): whole numbers given to the model as doubles, so that a
# later batch with decimals still reads, those of `keep` (keys) as integers; a column with
# nothing but NA there is left to each batch.
csv_batches <- function(path, columns, rows, keep = character()) {
  first <- csv_head(path)
  classes <- vapply(first, function(column) switch(class(column)[[1L]], integer = "integer", numeric = "numeric",
                                                 character = "character", NA_character_), "")
  classes[classes == "integer" & !names(first) %in% keep] <- "numeric"
  con <- file(path, "r")
  names <- unlist(utils::read.csv(text = readLines(con, n = 1L), header = FALSE, colClasses = "character"))
  next_batch <- function() {
    lines <- readLines(con, n = rows)
    if (!length(lines)) return(NULL)
    batch <- tryCatch(utils::read.csv(text = lines, header = FALSE, col.names = names, check.names = FALSE,
                                      colClasses = unname(classes), comment.char = "", stringsAsFactors = FALSE),
                      error = function(e) file_stop(path, paste("has lines that cannot be read as CSV:", conditionMessage(e)), e))
    batch[columns]
  }
  list(next_batch = next_batch, close = function() close(con))
}

# A writer of batches of outputs to `path`, in `format`: the first batch makes the file, the next
# ones are appended (to Parquet, each as a row group of its own, so nothing written is read again).
batch_writer <- function(path, format) {
  started <- FALSE
  write <- function(frame) {
    # A worker that stopped answering and went on later finds its partial output removed by the
    # call that gave up on it: it must not start a new one with the rest of the rows.
    if (started && !file.exists(path)) file_stop(path, "was removed while it was written.", class = "mivela_write_error")
    if (format == "parquet") {
      options <- nanoparquet::parquet_options(keep_row_groups = TRUE)
      if (started) nanoparquet::append_parquet(frame, path, options = options) else
        nanoparquet::write_parquet(frame, path, options = options)
    } else {
      utils::write.table(frame, path, sep = ",", row.names = FALSE, col.names = !started, append = started,
                         qmethod = "double")
    }
    started <<- TRUE
  }
  write
}

# The outputs of predict() as the columns of a data frame: an output of one column by its name,
# one of k columns as name_1 ... name_k.
output_frame <- function(values, names) {
  if (!is.list(values) || is.data.frame(values)) values <- stats::setNames(list(values), names[[1L]])
  columns <- lapply(names(values), function(name) {
    value <- values[[name]]
    if (is.data.frame(value)) return(stats::setNames(value, paste(name, names(value), sep = "_")))
    if (is.null(dim(value)) || length(dim(value)) == 1L) return(stats::setNames(data.frame(as.vector(value)), name))
    value <- matrix(value, nrow(value))
    frame <- as.data.frame(value)
    names(frame) <- if (ncol(value) == 1L) name else paste(name, seq_len(ncol(value)), sep = "_")
    frame
  })
  frame <- do.call(cbind, columns)
  rownames(frame) <- NULL
  frame
}
