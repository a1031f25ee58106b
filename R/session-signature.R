# What predict() needs to know about a session: its inputs and outputs with their parsed types,
# how each output's dimensions follow from the inputs', and whether mivela can feed and read the
# model at all. Read from the descriptions once per session and kept while the session lives,
# since asking for descriptions and parsing their texts costs more than a small run().

signature_cache <- new.env(parent = emptyenv())

session_signature <- function(session) {
  # The printed form of a handle holds its address: cheap to get, and unique among live handles.
  key <- as.character(list(session))
  signature <- signature_cache[[key]]
  if (!is.null(signature)) return(signature)
  signature <- build_signature(session)
  if (startsWith(key, "<pointer: 0x")) {
    assign(key, signature, envir = signature_cache)
    # The entry goes with the handle, before the holder's address can be handed out again.
    reg.finalizer(session, signature_forgetter(key))
  }
  signature
}

signature_forgetter <- function(key) {
  function(handle) if (exists(key, envir = signature_cache, inherits = FALSE)) rm(list = key, envir = signature_cache)
}

# Evaluates `call`, a .Call of a routine, raising its errors as classed conditions. The .Call is
# written out at each use so that R's checks can match it with the registered routine.
call_native <- function(call) withCallingHandlers(call, error = rethrow_native)

build_signature <- function(session) {
  inputs <- lapply(call_native(.Call(wrap__RSession__get_input_info, session)), tensor_entry)
  outputs <- lapply(call_native(.Call(wrap__RSession__get_output_info, session)), tensor_entry)
  input_names <- vapply(inputs, `[[`, "", "name")
  names(inputs) <- input_names
  outputs <- lapply(outputs, link_to_inputs, inputs)
  names(outputs) <- vapply(outputs, `[[`, "", "name")
  path <- call_native(.Call(wrap__RSession__get_model_path, session))
  # The file as found now, from the working directory the session was most likely loaded in:
  # workers that score chunks load the model from there.
  list(path = path, file = normalizePath(path, mustWork = FALSE),
       inputs = inputs, outputs = outputs, input_names = input_names,
       refusal = refusal(inputs, outputs))
}

# A description with its parsed type. The runtime hands over an optional that holds a tensor as
# that tensor (and run() fails when it holds nothing), so its element type and dimensions count.
tensor_entry <- function(info) {
  text <- .Call(wrap__TensorInfo__get_data_type, info)
  type <- parse_type_text(text)
  tensor <- if (!is.null(type) && type$kind == "Optional") type$element else type
  if (is.null(tensor) || tensor$kind != "Tensor") tensor <- NULL
  list(name = .Call(wrap__TensorInfo__get_name, info), text = text, type = type,
       shape = .Call(wrap__TensorInfo__get_shape, info),
       element_type = if (is.null(tensor)) NA_character_ else tensor$element_type,
       dims = tensor$dims, symbols = tensor$symbols)
}

# An output dimension without a size that carries the symbol of an input dimension has that
# input dimension's size: position `link_at` of the output takes dimension `link_dim` of input
# `link_input`. `rows_from` is the input whose first dimension is the output's first (or 0).
link_to_inputs <- function(output, inputs) {
  links <- matrix(integer(), 0, 3)
  for (position in which(is.na(output$dims) & nzchar(output$symbols))) {
    for (i in seq_along(inputs)) {
      match <- match(output$symbols[[position]], inputs[[i]]$symbols)
      if (!is.na(match)) {
        links <- rbind(links, c(position, i, match))
        break
      }
    }
  }
  output$link_at <- links[, 1L]
  output$link_input <- links[, 2L]
  output$link_dim <- links[, 3L]
  first <- output$link_at == 1L & output$link_dim == 1L
  output$rows_from <- if (any(first)) output$link_input[first][[1L]] else 0L
  output
}

sent_text <- "it sends numbers as Float32 tensors and text as one-dimensional String tensors"

# Why mivela cannot score the model, as the message and class of the error predict() raises
# before running anything; NULL when it can.
refusal <- function(inputs, outputs) {
  if (length(inputs) == 0L) {
    return(list(message = "The model has no inputs, and run() needs at least one: mivela cannot run it.",
                class = "mivela_input_validation_error"))
  }
  unfed <- Filter(function(input) !can_feed(input), inputs)
  unread <- Filter(function(output) !output$element_type %in% c("Float32", "Float64"), outputs)
  if (length(unfed) == 0L && length(unread) == 0L) return(NULL)
  lines <- c(
    if (length(unfed)) c(paste0("The model has inputs that mivela cannot feed; ", sent_text, ":"),
                          paste0("  input ", tensor_line(unfed))),
    if (length(unread)) c("The model has outputs that mivela cannot return; run() returns Float32 and Float64 tensors only:",
                           paste0("  output ", tensor_line(unread)))
  )
  stage <- if (length(unfed)) "mivela_input_validation_error" else "mivela_data_conversion_error"
  list(message = paste(lines, collapse = "\n"), class = c("mivela_unsupported_type_error", stage))
}

# A String input must take one dimension (or leave its shape unstated): run() sends text so.
can_feed <- function(input) {
  if (identical(input$element_type, "Float32")) return(TRUE)
  identical(input$element_type, "String") && length(input$dims) <= 1L
}

# "name: type" per entry. A description made in R may hold any type text; it is shown as given,
# with the shape it was made with.
tensor_line <- function(entries) {
  vapply(entries, function(entry) {
    shown <- if (!is.null(entry$type)) format_type(entry$type) else
      paste(entry$text, paste0("[", paste(entry$shape, collapse = ", "), "]"))
    paste0(quote_if_needed(entry$name), ": ", shown)
  }, "", USE.NAMES = FALSE)
}
