# predict(type = "class" / "prob"): a classifier's labels as a factor and its class
# probabilities as a matrix, from the outputs that a converter's classifier gives (a label and a
# probability tensor, or a ZipMap of class -> probability), named by the class labels the model
# carries (those of its ZipMap, or of its classifier node) or by the levels the caller gives.

classifier_stop <- function(message) mivela_stop(message, "mivela_classifier_error")

# What the model file says of its classifier (mivela_classifier_outputs()), read once per session.
classifier_of <- function(session, signature) {
  found <- signature$classes$classifier
  if (!is.null(found)) return(found)
  record <- call_native(.Call(mivela_session_record, session))
  bytes <- if (is.raw(record$model)) record$model else {
    file <- call_native(.Call(mivela_session_file, session))
    if (is.na(file)) NULL else read_model_file(file, file)
  }
  found <- if (is.null(bytes)) list() else {
    described <- call_native(.Call(mivela_classifier_outputs, bytes))
    if (is.null(described)) list() else described
  }
  # A model read from a file that was changed since holds other outputs: only those there count.
  for (role in c("label_output", "probability_output")) {
    if (!is.null(found[[role]]) && !found[[role]] %in% names(signature$outputs)) found[[role]] <- NA_character_
  }
  assign("classifier", found, envir = signature$classes)
  found
}

# Without class labels in the model, the one output that is a float matrix, when levels name its
# columns (a softmax regression exported as plain operators, say).
plain_probabilities <- function(signature, levels) {
  if (is.null(levels)) return(NULL)
  matrices <- Filter(function(output) {
    identical(output$type$kind, "Tensor") && output$element_type %in% c("Float32", "Float64") && length(output$dims) == 2L
  }, signature$outputs)
  if (length(matrices) != 1L) return(NULL)
  list(labels = NULL, label_output = NA_character_, probability_output = names(matrices), probability_maps = FALSE)
}

# Levels name the model's classes: its labels, or without them the columns of its probability
# output `output`, whose count the model may leave open.
checked_levels <- function(levels, labels, output) {
  if (is.null(levels)) return(labels)
  classes <- if (!is.null(labels)) length(labels) else utils::tail(c(NA, output$dims), 1L)
  if (!is.character(levels) || anyNA(levels) || anyDuplicated(levels) || (!is.na(classes) && length(levels) != classes)) {
    classifier_stop(sprintf("levels must be %s, one per class %s; it is %s.",
                            if (is.na(classes)) "distinct texts" else sprintf("%d distinct texts", classes),
                            if (!is.null(labels)) paste0("of the model (", name_list(labels), ")") else
                              if (is.null(output)) "of the model" else sprintf("(a column of output %s)", quote_name(output$name)),
                            levels_text(levels)))
  }
  enc2utf8(levels)
}

levels_text <- function(levels) {
  kind <- if (is.character(levels)) "text" else class(levels)[[1L]]
  problem <- if (!is.character(levels)) "" else if (anyNA(levels)) ", with NA" else
    if (anyDuplicated(levels)) sprintf(", with %s twice", quote_name(levels[[anyDuplicated(levels)]])) else ""
  sprintf("%d %s value(s)%s", length(levels), kind, problem)
}

# What predict() scores for `type`: the classifier's output that gives it, with what class_value()
# needs to make the factor or the matrix of its value. `outputs` and `layout` are predict()'s own,
# which the classifier decides instead.
classifier_plan <- function(object, signature, type, levels, outputs, layout) {
  if (!is.null(outputs)) classifier_stop(sprintf('outputs must be NULL with type = "%s": the model\'s classifier chooses them.', type))
  if (!identical(layout_arg(layout), "r")) classifier_stop(sprintf('type = "%s" keeps R\'s indexing: leave layout as "r".', type))
  found <- classifier_of(object, signature)
  if (!length(found)) found <- plain_probabilities(signature, levels)
  if (is.null(found)) {
    classifier_stop(paste("The model is not a classifier: it carries no class labels (no ZipMap or classifier node of",
                          "ai.onnx.ml), nor has one float matrix output that levels could name."))
  }
  levels <- checked_levels(levels, found$labels, signature$outputs[[found$probability_output]])
  use_label <- type == "class" && !is.na(found$label_output)
  wanted <- if (use_label) found$label_output else found$probability_output
  if (is.na(wanted)) {
    classifier_stop(sprintf("The model's classifier gives no output with its %s.", if (type == "class") "classes" else "class probabilities"))
  }
  list(type = type, found = found, levels = levels, use_label = use_label, output = wanted)
}

# The factor of classes or the probability matrix, from the value of the output classifier_plan() chose.
class_value <- function(value, plan) {
  if (plan$use_label) return(label_factor(value, plan$found, plan$levels))
  probabilities <- probability_matrix(value, plan$found, plan$levels, plan$output)
  if (plan$type == "prob") return(probabilities)
  classes <- max.col(probabilities, ties.method = "first")
  factor_of(classes, plan$levels, rownames(probabilities))
}

factor_of <- function(codes, levels, labels) {
  classes <- structure(as.integer(codes), levels = levels, class = "factor")
  if (!is.null(labels)) names(classes) <- labels
  classes
}

label_factor <- function(value, found, levels) {
  labels <- if (is.null(dim(value))) names(value) else rownames(value)
  value <- as.vector(value)
  codes <- match(value, if (is.null(found$numbers)) found$labels else found$numbers)
  factor_of(codes, levels, labels)
}

probability_matrix <- function(value, found, levels, name) {
  classes <- length(levels)
  if (!is.matrix(value) || (ncol(value) != classes && nrow(value) > 0L)) {
    classifier_stop(sprintf("Output %s has %s columns, not one per class (%d).", quote_name(name),
                            if (is.matrix(value)) ncol(value) else "no", classes))
  }
  # A ZipMap's maps come as columns in the order of their keys; the classes go in model order.
  if (found$probability_maps && nrow(value) > 0L) value <- value[, found$labels, drop = FALSE]
  if (!nrow(value)) value <- matrix(numeric(), 0L, classes)
  storage.mode(value) <- "double"
  dimnames(value) <- list(rownames(value), levels)
  value
}
