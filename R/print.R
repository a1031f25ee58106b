# Readable sessions and descriptions. A handle can be empty (restored from a file, or sent from
# another process), of another kind than its class says, or no handle at all, so each method
# first finds out what it holds; no lookup error escapes.

#' Printing sessions and tensor descriptions
#'
#' A session prints its model path, providers, and each input and output with its element type
#' and dimensions: the symbol of a dimension the model names (such as `batch`), its size, or `?`
#' for one the model leaves open; each input also says what R values it takes. A description
#' ([TensorInfo]) prints as one such line; lists from [model_inputs()] and [model_outputs()] print
#' one line per tensor, and [summary()][summary.RSession] of a session prints them as tables.
#' `str()` gives the same in brief. A handle that is not usable in this process (saved and restored, or sent from
#' another process), or that holds another kind of object than its class says, prints what it is.
#'
#' Tab completion after `session$` or `info$` lists the methods.
#'
#' @param x,object A session, a description, or a list of descriptions.
#' @param ... Not used.
#' @param pattern A regular expression that the completed names must match.
#' @return `format()`: a character vector, one element per line. `print()`: `x`, invisibly.
#'   `.DollarNames()`: the method names.
#' @examplesIf !is.na(onnx_runtime_path())
#' session <- RSession$from_path(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
#' session
#' model_inputs(session)[[1]]
#' str(list(model = session))
#'
#' # A session does not survive serialization: the copy says so.
#' unserialize(serialize(session, NULL))
#' @name mivela-printing
#' @aliases print.RSession format.RSession str.RSession print.TensorInfo format.TensorInfo
#'   str.TensorInfo print.mivela_tensor_list format.mivela_tensor_list
#'   .DollarNames.RSession .DollarNames.TensorInfo
NULL

#' @rdname mivela-printing
#' @export
format.RSession <- function(x, ...) {
  if (!is.null(closed <- closed_line(x))) return(closed)
  kind <- handle_kind(x)
  if (kind != "RSession") return(paste("<RSession>", not_usable_text(x, kind, "RSession")))
  signature <- session_signature(x)
  providers <- call_module(.Call(wrap__RSession__get_providers, x))
  c(paste("<RSession>", signature$path),
    paste("  providers:", paste(providers, collapse = ", ")),
    entry_block("inputs", signature$inputs, takes = TRUE),
    entry_block("outputs", signature$outputs))
}

#' @rdname mivela-printing
#' @export
print.RSession <- function(x, ...) print_lines(x, ...)

#' @rdname mivela-printing
#' @importFrom utils str
#' @export
str.RSession <- function(object, ...) {
  kind <- handle_kind(object)
  text <- if (kind != "RSession") not_usable_text(object, kind, "RSession") else {
    signature <- session_signature(object)
    sprintf("%s; inputs %s; outputs %s", basename(signature$path),
            paste(quote_if_needed(signature$input_names), collapse = ", "),
            paste(quote_if_needed(names(signature$outputs)), collapse = ", "))
  }
  cat(" RSession ", text, "\n", sep = "")
  invisible()
}

#' @rdname mivela-printing
#' @export
format.TensorInfo <- function(x, ...) paste("<TensorInfo>", tensor_info_text(x))

#' @rdname mivela-printing
#' @export
print.TensorInfo <- function(x, ...) print_lines(x, ...)

#' @rdname mivela-printing
#' @export
str.TensorInfo <- function(object, ...) {
  cat(" TensorInfo ", tensor_info_text(object), "\n", sep = "")
  invisible()
}

#' @rdname mivela-printing
#' @export
format.mivela_tensor_list <- function(x, ...) {
  what <- attr(x, "what", exact = TRUE)
  inputs <- identical(what, "inputs")
  lines <- vapply(x, function(info) {
    kind <- handle_kind(info)
    if (kind != "TensorInfo") return(not_usable_text(info, kind, "TensorInfo"))
    entries <- list(tensor_entry(info))
    line <- tensor_line(entries)
    if (inputs) with_takes(line, entries) else line
  }, "", USE.NAMES = FALSE)
  c(sprintf("%d model %s%s", length(x), if (is.null(what)) "tensors" else what, if (length(x)) ":" else ""),
    if (length(x)) paste0("  ", lines))
}

#' @rdname mivela-printing
#' @export
print.mivela_tensor_list <- function(x, ...) print_lines(x, ...)

#' @rdname mivela-printing
#' @importFrom utils .DollarNames
#' @export
.DollarNames.RSession <- function(x, pattern = "") method_names(RSession, "from_path", pattern)

#' @rdname mivela-printing
#' @export
.DollarNames.TensorInfo <- function(x, pattern = "") method_names(TensorInfo, "new", pattern)

# The methods a handle offers: its class's functions without the constructor.
method_names <- function(class_env, constructor, pattern) {
  grep(pattern, setdiff(ls(class_env), constructor), value = TRUE)
}

entry_block <- function(title, entries, takes = FALSE) {
  if (!length(entries)) return(paste0("  ", title, ": none"))
  lines <- tensor_line(entries)
  if (takes) lines <- with_takes(lines, entries)
  c(paste0("  ", title, ":"), paste0("    ", lines))
}

# An input's line says what R values it takes.
with_takes <- function(lines, entries) {
  paste0(lines, "; takes ", vapply(entries, function(entry) input_takes_text(entry$type, entry$element_type), "", USE.NAMES = FALSE))
}

# "name: type" for a description, or what the object is when it is not a usable description.
tensor_info_text <- function(x) {
  kind <- handle_kind(x)
  if (kind != "TensorInfo") return(not_usable_text(x, kind, "TensorInfo"))
  tensor_line(list(tensor_entry(x)))
}

# What a value with a handle's class holds: "RSession" or "TensorInfo" for a usable handle of
# that kind, "empty" for a handle whose object is gone, "foreign" for an external pointer that
# mivela did not make, "not_a_handle" otherwise.
handle_kind <- function(x) {
  if (typeof(x) != "externalptr") return("not_a_handle")
  probe <- function(call) {
    tryCatch({ call; "usable" }, error = function(e) handle_error_kind(conditionMessage(e)))
  }
  as_session <- probe(.Call(wrap__RSession__get_model_path, x))
  if (as_session == "usable") return("RSession")
  if (as_session == "dead") return("empty")
  if (probe(.Call(wrap__TensorInfo__get_name, x)) == "usable") return("TensorInfo")
  "foreign"
}

not_usable_text <- function(x, kind, class) {
  switch(kind,
    empty = paste0("not usable in this R process: it was saved and restored, or sent from another process.",
                   if (class == "RSession") " Load the model again with RSession$from_path()."),
    foreign = "not usable: an external pointer that mivela did not make.",
    not_a_handle = sprintf("not usable: not a mivela handle but a %s.", typeof(x)),
    RSession = , TensorInfo = sprintf("not usable as %s: it holds %s (%s).", with_article(class), with_article(kind),
                                      if (kind == "RSession") call_module(.Call(wrap__RSession__get_model_path, x)) else
                                        tensor_line(list(tensor_entry(x))))
  )
}

# Every printed object here is its format() lines.
print_lines <- function(x, ...) {
  writeLines(format(x, ...))
  invisible(x)
}

with_article <- function(class) paste(if (class == "RSession") "an" else "a", class)
