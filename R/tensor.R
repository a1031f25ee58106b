#' Tensors that stay in the runtime's memory
#'
#' `onnx_tensor()` converts an R value once to a tensor that the runtime owns, and
#' `predict(..., tensors = )` returns outputs as such tensors without converting them to R. A
#' tensor goes to any input of its element type as it is: the run reads it where it is, with no
#' copy and no conversion. A model called many times on values that it hands back to itself (the
#' state of a streaming model, a decoder's key/value cache) so keeps them in the runtime from one
#' call to the next, as Python's `OrtValue` and Node's `Tensor` do.
#'
#' The value is converted as [predict()] converts an input of element type `type`, with R's
#' indexing: element `x[i, j, ...]` is element `[i, j, ...]` of the tensor, and `dim(x)` its
#' dimensions (a vector without `dim` has one dimension, its length; `dim = integer()` makes a
#' tensor of rank 0, the scalar an input declared without dimensions takes). Values the type
#' cannot hold are refused with a `mivela_input_validation_error`, as `predict()` refuses them.
#'
#' An `onnx_tensor` has [dim()], its element type (`onnx_tensor_type()`), a [format()] and
#' [print()] method, and [as.array()] and [as.vector()], which give its values as `predict()`
#' gives an output (R's indexing; `Int64`, `Uint32` and `Uint64` as doubles, or as
#' `bit64::integer64` with `integer64 = TRUE`). It carries no names. It is freed when R collects
#' it, or at once by `close()`: a loop that feeds a run's outputs back so reuses their memory at
#' its next step, as a C++ program releasing each value does, where R would collect them only
#' every so many steps (a decoder's key/value cache, a new one at every step). A closed tensor
#' is refused with a `mivela_tensor_error`; closing it again does nothing.
#'
#' A tensor lives in the process that made it. Saving one ([saveRDS()], [save()]) or sending it
#' to another process (a `parallel` or `future` worker) stops with a `mivela_tensor_error`; so
#' does one that arrives in another process anyway, and a tensor that `predict()` returned once
#' its session is closed (`close(session)`). Chunked scoring (`chunk_size`) and models
#' with a fixed batch that newdata's rows do not fill refuse tensors with a `mivela_tensor_error`:
#' their rows would have to go through R. Send `as.array(x)` instead.
#'
#' @param x For `onnx_tensor()`: a vector, matrix or array (numeric, integer, logical, raw,
#'   `bit64::integer64`, character or factor). For the methods: an `onnx_tensor`.
#' @param type The element type: `"Float32"`, `"Float64"`, `"Float16"`, `"Bfloat16"`, `"Int8"` ...
#'   `"Int64"`, `"Uint8"` ... `"Uint64"`, `"Bool"` or `"String"`; `NULL` for the type that holds R's
#'   values as they are (`Float64` for doubles, `Int32` for integers, `Bool` for logical values,
#'   `Uint8` for raw, `Int64` for `integer64`, `String` for text and factors).
#' @param dim `NULL` for `dim(x)` (or `length(x)` when it has none), or the tensor's dimensions,
#'   whose product is `length(x)`.
#' @param na_string For `String` tensors: `NULL` to refuse `NA`, or the text that `NA` becomes.
#' @param integer64 `TRUE` to return `Int64`, `Uint32` and `Uint64` values as `bit64::integer64`.
#' @param ... Not used.
#' @return `onnx_tensor()`: an `onnx_tensor`. `onnx_tensor_type()`: the element type's name.
#'   `as.array()`: an array (a vector for `as.vector()`).
#' @seealso [predict()] for `tensors =`; the article on stateful models for loops written with them.
#' @examplesIf !is.na(onnx_runtime_path())
#' state <- onnx_tensor(array(0, c(2, 1, 4)), type = "Float32")
#' state
#' dim(state)
#' onnx_tensor_type(state)
#' as.array(onnx_tensor(matrix(1:6, 2), type = "Int64"))
#'
#' # A streaming model whose state goes from each call to the next without leaving the runtime.
#' session <- onnx_session(system.file("extdata", "scaled.onnx", package = "mivela"))
#' x <- onnx_tensor(matrix(1, 2, 3), type = "Float32")
#' for (step in 1:3) x <- predict(session, x, tensors = TRUE)
#' as.array(x)
#'
#' # The same loop releasing each value as soon as the next one is made.
#' for (step in 1:3) {
#'   y <- predict(session, x, tensors = TRUE)
#'   close(x)
#'   x <- y
#' }
#' x
#' tryCatch(saveRDS(x, tempfile()), mivela_tensor_error = conditionMessage)
#' @export
onnx_tensor <- function(x, type = NULL, dim = NULL, na_string = NULL) {
  if (inherits(x, "onnx_tensor")) return(x)
  if (is.null(type)) type <- r_element_type(x)
  if (!is.character(type) || length(type) != 1L || is.na(type)) tensor_stop("type must be the name of one element type, such as \"Float32\".")
  if (type != "String") refuse_coded(x, list(name = "x", element_type = type))
  if (is.null(dim)) dim <- if (is.null(base::dim(x))) length(x) else base::dim(x)
  if (!is.numeric(dim)) tensor_stop("dim must be NULL or the tensor's dimensions, whole numbers.")
  if (!is.null(na_string) && !(is.character(na_string) && length(na_string) == 1L && !is.na(na_string))) {
    tensor_stop("na_string must be NULL (NA in text is refused) or one text that NA becomes.")
  }
  made <- call_native(.Call(mivela_tensor_make, x, type, as.double(dim), if (is.null(na_string)) NULL else enc2utf8(na_string)))
  collect_dead_tensors()
  if (length(made[[2L]])) run_result(structure(list(), mivela_warnings = made[[2L]]))
  made[[1L]]
}

r_element_type <- function(x) {
  if (is.character(x) || is.factor(x)) return("String")
  if (inherits(x, "integer64")) return("Int64")
  switch(typeof(x), double = "Float64", integer = "Int32", logical = "Bool", raw = "Uint8",
         tensor_stop(sprintf("onnx_tensor() takes a vector, matrix or array; x is %s.", describe_value(x))))
}

tensor_facts <- function(x) call_native(.Call(mivela_tensor_facts, x))

#' @rdname onnx_tensor
#' @export
onnx_tensor_type <- function(x) tensor_facts(x)$element

#' @export
dim.onnx_tensor <- function(x) {
  dims <- tensor_facts(x)$dims
  if (all(dims <= .Machine$integer.max)) as.integer(dims) else dims
}

#' @rdname onnx_tensor
#' @export
as.array.onnx_tensor <- function(x, ..., integer64 = FALSE) {
  if (...length()) chkDots(...)
  values <- call_native(.Call(mivela_tensor_values, x, TRUE, isTRUE(integer64)))
  if (is.null(base::dim(values)) && !inherits(values, "integer64")) as.array(values) else values
}

#' @rdname onnx_tensor
#' @param mode As for [as.vector()].
#' @export
as.vector.onnx_tensor <- function(x, mode = "any") as.vector(call_native(.Call(mivela_tensor_values, x, TRUE, FALSE)), mode)

#' @rdname onnx_tensor
#' @param con For `close()`: an `onnx_tensor`.
#' @export
close.onnx_tensor <- function(con, ...) {
  if (...length()) chkDots(...)
  call_native(.Call(mivela_tensor_close, con))
  invisible(NULL)
}

#' @rdname onnx_tensor
#' @export
format.onnx_tensor <- function(x, ...) {
  facts <- call_native(.Call(mivela_tensor_facts, x), on_failure = function(failure) failure)
  if (inherits(facts, "mivela_failure")) {
    return(if (startsWith(facts$message, "This onnx_tensor was closed")) "<onnx_tensor closed: its values were released>" else
      "<onnx_tensor made in another process: unusable here>")
  }
  sprintf("<onnx_tensor %s [%s]>", facts$element, paste(format(facts$dims, scientific = FALSE, trim = TRUE), collapse = ", "))
}

#' @rdname onnx_tensor
#' @export
print.onnx_tensor <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

# A tensor carries no names: rows named after an input's are left as they are.
#' @export
`dimnames<-.onnx_tensor` <- function(x, value) x

#' @export
`names<-.onnx_tensor` <- function(x, value) x

# Called by R's serialize() on the marker each tensor carries (src/binding/handles/unsaved_marker.cpp).
refuse_saving <- function() {
  tensor_stop(paste("An onnx_tensor lives in the process that made it and cannot be saved or sent to another process:",
                    "save or send as.array(x), and make the tensor again there with onnx_tensor()."))
}

tensor_stop <- function(message) mivela_stop(message, "mivela_tensor_error")

# predict()'s hooks. An onnx_tensor goes to a tensor input as it is; the native library checks
# its element type and dimensions against the input's.
tensor_input_value <- function(value, input) {
  if (!is.na(input$element_type)) return(value)
  input_stop(sprintf("Input %s is a %s; an onnx_tensor goes only to a tensor input.", quote_name(input$name), format_type(input$type)))
}

# The outputs predict() keeps as tensors: NULL for none, TRUE for every tensor output asked for,
# or names of tensor outputs.
tensor_outputs_arg <- function(tensors, signature, outputs) {
  if (is.null(tensors) || isFALSE(tensors)) return(NULL)
  if (isTRUE(tensors) && is.null(outputs)) return(signature$tensor_outputs)
  # One tensor output of all (a loop's state), at every call of a loop: it only needs to be one.
  if (is.character(tensors) && length(tensors) == 1L && is.null(outputs) && !is.na(tensors)) {
    entry <- signature$outputs[[tensors]]
    if (!is.null(entry) && !is.na(entry$element_type)) return(tensors)
  }
  asked <- if (is.null(outputs)) names(signature$outputs) else outputs
  if (isTRUE(tensors)) return(asked[!is.na(vapply(signature$outputs[asked], .subset2, "", "element_type"))])
  if (!is.character(tensors) || anyNA(tensors) || !all(tensors %in% asked)) tensor_names_stop(tensors, asked)
  # A loop rather than vapply(): the names are few, and this runs at every call of a loop.
  for (name in tensors) {
    if (is.na(signature$outputs[[name]]$element_type)) {
      tensor_stop(sprintf("Output %s is not a tensor, so it cannot stay an onnx_tensor.", quote_name(name)))
    }
  }
  if (anyDuplicated(tensors)) unique(tensors) else tensors
}

tensor_names_stop <- function(tensors, asked) {
  if (!is.character(tensors) || !length(tensors) || anyNA(tensors)) {
    tensor_stop("tensors must be NULL, TRUE (every tensor output) or names of the outputs to return as onnx_tensors.")
  }
  tensor_stop(sprintf("tensors names %s, which the call does not return; it returns %s.", name_list(setdiff(tensors, asked)), name_list(asked)))
}

# Whether dims with onnx_tensors in place of their own fit the model as those they were known
# by did: no misfit, no dimension shared with two sizes, the same fixed batch. Anything else (a
# tensor closed since, too) is checked, and refused, by the full path.
tensor_dims_fit <- function(session, dims, batch) {
  isTRUE(call_native(.Call(mivela_shapes_fit_as_known, session, dims, batch), on_failure = not_fitted))
}

not_fitted <- function(failure) FALSE

# Chunks and the batches of a fixed batch split rows in R, which tensors do not go through.
check_tensor_call <- function(inputs, options, chunk_size) {
  if (is.null(chunk_size) && is.null(inputs$batch)) return(invisible())
  given <- vapply(inputs$values, inherits, NA, "onnx_tensor")
  if (!any(given) && is.null(options$tensors)) return(invisible())
  what <- if (any(given)) sprintf("input(s) %s given as onnx_tensor", name_list(names(inputs$values)[given])) else "tensors ="
  if (!is.null(chunk_size)) tensor_stop(sprintf("Chunked scoring (chunk_size) cannot take %s: give the values as R arrays, or score without chunk_size.", what))
  if (!is.null(inputs$batch)) {
    tensor_stop(sprintf("The model takes a fixed batch of %s rows, which newdata does not give; its batches cannot take %s.",
                        format(inputs$batch, scientific = FALSE), what))
  }
}

native_predict_tensors <- function(session, values, dims, options) {
  outputs <- call_native(.Call(mivela_predict_tensors, session, values, dims, options$outputs, options$reverse_axes,
                               options$na_string, options$integer64, native_run_settings(options$run), options$tensors),
                         on_failure = function(failure) run_failed(failure, options$run$timeout))
  collect_dead_tensors()
  run_result(outputs)
}

# R's collector sees a tensor as its small handle: when the tensors' own bytes have grown enough
# (src/lib/inputs/native_tensor.h), a collection of the young objects frees those no longer held,
# and a full one those that had lived long enough to be old, once they hold much.
collect_dead_tensors <- function() {
  if (!call_native(.Call(mivela_tensor_collection, FALSE))) return(invisible())
  gc(full = FALSE)
  if (call_native(.Call(mivela_tensor_collection, TRUE))) {
    gc(full = TRUE)
    call_native(.Call(mivela_tensor_collection, TRUE))
  }
  invisible()
}
