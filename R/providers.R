#' The execution providers of the loaded ONNX Runtime
#'
#' Lists the providers that the ONNX Runtime library this process uses was built with, by the
#' short names [onnx_session()] takes in `providers` (`"CPU"`, `"XNNPACK"`, `"WebGPU"`,
#' `"CoreML"`, `"DML"`...). Having a provider in this list means the library can register it,
#' not that its device is present: a session asks for it and the runtime decides. The CPU
#' provider is always there. Only the CPU provider is tested with this package.
#'
#' Which providers a runtime lists depends on how it was built. The pinned runtime for Linux x64
#' (the library of onnxruntime-node 1.30.0) lists `"TensorRT"`, `"CUDA"`, `"WebGPU"` and
#' `"CPU"`, though the first two are only registered through calls of their own, which this
#' package does not make, and WebGPU needs a GPU adapter (without one, asking for it is a
#' `mivela_execution_provider_error`). The macOS and Windows builds of that package list their
#' own (CoreML, DML), which were not checked here. So ask only for providers this list has:
#' a provider the runtime does not have is refused with a `mivela_option_error` naming those it
#' has, where the session is made and where a copy of it is rebuilt.
#'
#' @return A character vector of short provider names, in the runtime's order (CPU last).
#' @seealso [onnx_session()] and its `providers` option.
#' @examplesIf !is.na(onnx_runtime_path())
#' onnx_providers()
#' @export
onnx_providers <- function() call_native(.Call(mivela_providers))

# `providers` as the record keeps it: a list of list(name, options), options a named character
# vector. "CPU" is always there, last, and is not kept.
providers_option <- function(value) {
  accepted <- paste('NULL, a character vector of provider names, or a list such as list("XNNPACK",',
                    'CoreML = list(ModelFormat = "MLProgram"))')
  if (is.null(value) || (length(value) == 0L && (is.character(value) || is.list(value)))) return(list())
  if (!is.character(value) && !is.list(value)) option_stop("providers", accepted, value)
  given <- names(value)
  if (is.null(given)) given <- rep("", length(value))
  entries <- lapply(seq_along(value), function(i) {
    if (nzchar(given[[i]]) && !is.na(given[[i]])) return(list(name = given[[i]], options = provider_options(value[[i]], given[[i]])))
    name <- value[[i]]
    if (!is.character(name) || length(name) != 1L || is.na(name) || !nzchar(name)) option_stop("providers", accepted, value)
    list(name = name, options = stats::setNames(character(), character()))
  })
  names <- vapply(entries, `[[`, "", "name")
  if (anyDuplicated(names)) option_stop("providers", "a list naming each provider once", value)
  cpu <- names == "CPU"
  if (any(cpu & vapply(entries, function(entry) length(entry$options) > 0L, NA))) {
    option_stop("providers", "a list whose CPU provider takes no options (it is always there, last)", value)
  }
  entries <- entries[!cpu]
  unknown <- setdiff(vapply(entries, `[[`, "", "name"), call_native(.Call(mivela_provider_names)))
  if (length(unknown)) {
    has <- onnx_providers()
    askable <- intersect(has, call_native(.Call(mivela_provider_names)))
    mivela_stop(sprintf("Option providers names %s, which onnx_session() cannot ask for; this ONNX Runtime has %s%s.",
                        name_list(unknown), name_list(has),
                        if (length(askable)) paste(", of which it can ask for", name_list(askable)) else
                          ", of which it asks for none by name"), "mivela_option_error")
  }
  entries
}

# A provider's options, name = value, as text: numbers as written, TRUE/FALSE as "1"/"0".
provider_options <- function(options, provider) {
  accepted <- sprintf("named options of provider %s, each one text, number or TRUE/FALSE", quote_name(provider))
  if (is.null(options) || length(options) == 0L) return(stats::setNames(character(), character()))
  keys <- names(options)
  scalar <- function(x) (is.character(x) || is.numeric(x) || is.logical(x)) && length(x) == 1L && !is.na(x)
  if (is.null(keys) || anyNA(keys) || !all(nzchar(keys)) || anyDuplicated(keys) ||
      !(is.list(options) || is.atomic(options)) || !all(vapply(options, scalar, NA))) {
    option_stop("providers", accepted, options)
  }
  texts <- vapply(options, function(x) if (is.logical(x)) if (x) "1" else "0" else
    if (is.numeric(x)) format(x, scientific = FALSE, trim = TRUE, digits = 15) else enc2utf8(x), "", USE.NAMES = FALSE)
  keys <- enc2utf8(keys)
  # A saved session must not carry where a process reads or writes.
  paths <- call_native(.Call(mivela_path_like_options, keys, texts))
  if (length(paths)) {
    mivela_stop(sprintf(paste("Option providers gives %s option(s) %s, which name files or folders; sessions travel",
                              "with their options, and options that name paths are refused."),
                        quote_name(provider), name_list(paths)), "mivela_option_error")
  }
  stats::setNames(texts, keys)
}
