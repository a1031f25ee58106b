# What predict() needs to know about a session: its inputs and outputs described as data by the
# native library (kind, element type, dimensions with NA where open, their symbols), how each
# output's rows relate to the inputs', and what mivela cannot send or return. Read once per
# session and kept while the session lives, since asking for it costs more than a small run.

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

build_signature <- function(session) {
  table <- call_native(.Call(mivela_tensor_table, session))
  inputs <- lapply(table$inputs, input_entry)
  initializers <- lapply(table$initializers, input_entry)
  names(initializers) <- vapply(initializers, `[[`, "", "name")
  outputs <- lapply(table$outputs, function(described) signature_entry(described$name, described$type))
  input_names <- vapply(inputs, `[[`, "", "name")
  names(inputs) <- input_names
  outputs <- lapply(outputs, link_to_inputs, inputs)
  names(outputs) <- vapply(outputs, `[[`, "", "name")
  # The file as the session found it when it loaded, not as it was named: a relative path would
  # name another file after setwd(). A model given as bytes has its description instead.
  file <- call_native(.Call(mivela_session_file, session))
  list(path = if (is.na(file)) call_module(.Call(wrap__RSession__get_model_path, session)) else file,
       inputs = inputs, outputs = outputs, input_names = input_names, initializers = initializers,
       refusal = refusal(inputs, outputs),
       rows_named = any(vapply(outputs, `[[`, 0L, "rows_from") > 0L),
       # The outputs tensors = TRUE keeps, of a call that asks for all.
       tensor_outputs = names(outputs)[!is.na(vapply(outputs, .subset2, "", "element_type"))],
       # What model_input_values() found of each kind of newdata it checked, for a model whose
       # inputs are all tensors (a sequence's or a map's checks read their contents).
       keyed = !any(vapply(inputs, function(input) isTRUE(input$type$kind %in% c("Sequence", "Map")), NA)),
       known = new.env(parent = emptyenv()),
       # What chunked scoring recorded of the model file it sends to workers (file_model()).
       sent = new.env(parent = emptyenv()),
       # What the model file says of its classifier, read the first time classes are asked for.
       classes = new.env(parent = emptyenv()))
}

# An input, or an initializer a run may override, which is given as inputs are.
input_entry <- function(described) {
  entry <- signature_entry(described$name, described$type)
  # The runtime describes an input declared without a shape as if it had rank 0.
  entry$rank0 <- isTRUE(described$shape_declared) && identical(entry$type$kind, "Tensor") && !length(entry$dims)
  entry
}

# An input or output: its name and type, and for a tensor (or an optional that holds one, which
# the runtime hands over as the tensor) the element type, dims (NA where open) and symbols.
signature_entry <- function(name, type) {
  tensor <- if (!is.null(type) && type$kind == "Optional") type$element else type
  if (is.null(tensor) || tensor$kind != "Tensor") tensor <- NULL
  list(name = name, type = type,
       element_type = if (is.null(tensor)) NA_character_ else tensor$element_type,
       dims = tensor$dims, symbols = tensor$symbols)
}

# The input whose rows an output has: the input whose first dimension carries the symbol of the
# output's first dimension, or else, when the model names neither, the first input whose first
# dimension is open, if the output's is open too (a sequence counts as open). 0 when none.
link_to_inputs <- function(output, inputs) {
  output$rows_from <- 0L
  first_open <- function(entry) length(entry$dims) >= 1L && is.na(entry$dims[[1L]])
  output_open <- first_open(output) || identical(output$type$kind, "Sequence")
  if (!output_open) return(output)
  symbol <- if (length(output$symbols)) output$symbols[[1L]] else ""
  for (i in seq_along(inputs)) {
    if (nzchar(symbol) && length(inputs[[i]]$symbols) && identical(inputs[[i]]$symbols[[1L]], symbol)) {
      output$rows_from <- i
      return(output)
    }
  }
  if (!nzchar(symbol)) {
    open <- which(vapply(inputs, function(input) first_open(input) && !nzchar(input$symbols[[1L]]), NA))
    if (length(open)) output$rows_from <- open[[1L]]
  }
  output
}

float_types <- c("Float32", "Float64", "Float16", "Bfloat16")
integer_types <- c("Int8", "Int16", "Int32", "Int64", "Uint8", "Uint16", "Uint32", "Uint64")
sendable_types <- c(float_types, integer_types, "Bool", "String")

# Whether every tensor inside a type is of an element type mivela returns.
readable_type <- function(type) {
  switch(type$kind,
    Tensor = type$element_type %in% sendable_types,
    Sequence = , Optional = readable_type(type$element),
    Map = type$key %in% sendable_types && type$value %in% sendable_types,
    FALSE)
}

# Whether mivela sends an input of `type`: a tensor of a sendable element type, a sequence of
# such tensors, or a map with text or Int64 keys and values of the types the runtime's maps hold.
sendable_input <- function(type, element_type = NA_character_) {
  if (is.null(type)) return(element_type %in% sendable_types)
  switch(type$kind,
    Tensor = type$element_type %in% sendable_types,
    Optional = element_type %in% sendable_types,
    Sequence = identical(type$element$kind, "Tensor") && type$element$element_type %in% sendable_types,
    Map = type$key %in% map_key_types && type$value %in% map_value_types,
    FALSE)
}

map_key_types <- c("String", "Int64")
map_value_types <- c("Float32", "Float64", "Int64", "String")

# Why mivela cannot score the model, as the message and class of the error predict() raises
# before running anything; NULL when it can. `outputs`: the outputs asked for (NULL for all).
refusal <- function(inputs, outputs) {
  if (length(inputs) == 0L) {
    return(list(message = "The model has no inputs, and run() needs at least one: mivela cannot run it.",
                class = "mivela_input_validation_error"))
  }
  unfed <- Filter(function(input) !sendable_input(input$type, input$element_type), inputs)
  unread <- Filter(function(output) !readable_type(output$type), outputs)
  if (length(unfed) == 0L && length(unread) == 0L) return(NULL)
  lines <- c(
    if (length(unfed)) c(paste("The model has inputs that mivela cannot feed; it sends tensors of numbers, logical values and text,",
                               "sequences of them, and maps with text or Int64 keys:"),
                          paste0("  input ", tensor_line(unfed))),
    if (length(unread)) c("The model has outputs that mivela cannot return:",
                           paste0("  output ", tensor_line(unread)))
  )
  stage <- if (length(unfed)) "mivela_input_validation_error" else "mivela_data_conversion_error"
  list(message = paste(lines, collapse = "\n"), class = c("mivela_unsupported_type_error", stage))
}

# "name: type" per entry. A description made in R has no type as data; it is shown with the
# type text and the shape it was made with.
tensor_line <- function(entries) {
  vapply(entries, function(entry) paste0(quote_if_needed(entry$name), ": ", entry_type_text(entry)), "", USE.NAMES = FALSE)
}

entry_type_text <- function(entry) {
  if (!is.null(entry$type)) return(format_type(entry$type))
  paste(entry$text, paste0("[", paste(entry$shape, collapse = ", "), "]"))
}

# The entry of a description handle, as tensor_line() shows it.
tensor_entry <- function(info) {
  entry <- signature_entry(.Call(wrap__TensorInfo__get_name, info), call_native(.Call(mivela_tensor_type, info)))
  entry$text <- .Call(wrap__TensorInfo__get_data_type, info)
  entry$shape <- .Call(wrap__TensorInfo__get_shape, info)
  entry
}
