# newdata as the model's inputs: `values`, a named list in model order whose elements the native
# library converts to each input's element type, and `dims`, the dimensions of the tensor each
# becomes, checked against what the model declares before anything runs. `batch` is the fixed
# batch the model takes when newdata has another number of rows (scored batch by batch, see
# score_rows()), and `row_names` those of a data frame sent column by column, whose columns
# carry none.
#
# The checks here read only newdata's names, and the classes, types and dims of its values
# (mivela_input_key() writes them as one text), so what they found for one call holds for the
# next with the same: the session keeps it per text, and a loop of small calls does not pay for
# them again. The values themselves are checked natively at every call.

model_input_values <- function(session, newdata, signature) {
  key <- if (signature$keyed) call_native(.Call(mivela_input_key, newdata))
  if (!is.null(key)) {
    known <- signature$known[[key]]
    if (!is.null(known)) {
      fitted <- known_inputs(session, newdata, known, signature)
      if (!is.null(fitted)) return(fitted)
    }
  }
  inputs <- signature$inputs
  columns <- is.data.frame(newdata) && by_column(newdata, signature)
  if (columns) {
    values <- frame_columns(newdata, signature)
  } else if (is.list(newdata) && !is.data.frame(newdata) && !inherits(newdata, "POSIXlt") && !is_sequence_itself(newdata, signature)) {
    values <- match_inputs(newdata, signature)
  } else if (length(inputs) == 1L) {
    values <- list(newdata)
    names(values) <- signature$input_names
  } else {
    input_stop(sprintf("The model has %d inputs (%s); give newdata as a list with one element per input, named by input, or a data frame with a column per input.",
                       length(inputs), name_list(signature$input_names)))
  }
  dims <- values
  for (i in seq_along(values)) {
    values[[i]] <- as_input_value(session, values[[i]], inputs[[i]], if (columns) names(values)[[i]])
    dims[i] <- list(tensor_dims(values[[i]], inputs[[i]]))
  }
  fitted <- fit_declared_dims(session, values, dims, inputs)
  # As data.matrix() keeps them: row names that are not just the row numbers.
  if (columns && .row_names_info(newdata) > 0L) fitted$row_names <- row.names(newdata)
  if (!is.null(key)) remember_inputs(signature, key, newdata, fitted)
  fitted
}

# At most this many kinds of newdata are kept per session: a loop that changes its shapes at every
# call (a growing sequence, say) starts again rather than fill memory.
known_inputs_kept <- 64L

remember_inputs <- function(signature, key, newdata, fitted) {
  known <- signature$known
  if (length(known) >= known_inputs_kept) rm(list = ls(known, all.names = TRUE, sorted = FALSE), envir = known)
  in_order <- is.list(newdata) && identical(names(newdata), signature$input_names)
  tensors <- which(vapply(fitted$values, inherits, NA, "onnx_tensor"))
  assign(key, list(dims = fitted$dims, batch = fitted$batch, in_order = in_order, tensors = tensors), envir = known)
}

# newdata of a kind checked before: its values as model_input_values() would have found them;
# NULL when the dims of its onnx_tensors, which the key leaves out, do not fit as they did.
known_inputs <- function(session, newdata, known, signature) {
  values <- known_values(newdata, known, signature)
  dims <- known_dims(session, values, known)
  if (is.null(dims)) return(NULL)
  list(values = values, dims = dims, batch = known$batch)
}

known_values <- function(newdata, known, signature) {
  if (known$in_order) newdata else if (is.list(newdata)) newdata[signature$input_names] else `names<-`(list(newdata), signature$input_names)
}

# The dims the run is given for a known kind: the run reads a tensor's dims from the tensor,
# which stands for them here too, fitted again since the key leaves them out.
known_dims <- function(session, values, known) {
  dims <- known$dims
  if (!length(known$tensors)) return(dims)
  dims[known$tensors] <- values[known$tensors]
  if (tensor_dims_fit(session, dims, known$batch)) dims
}

# For a model whose one input is a sequence, a list is that sequence, unless it is the list of
# inputs itself: one element, named by the input, that is a list (the sequence).
is_sequence_itself <- function(newdata, signature) {
  inputs <- signature$inputs
  if (length(inputs) != 1L || !identical(inputs[[1L]]$type$kind, "Sequence")) return(FALSE)
  named_input <- length(newdata) == 1L && identical(names(newdata), signature$input_names) && is.list(newdata[[1L]])
  !named_input
}

# A data frame goes column by column when its columns are named like the inputs: always for a
# model with several inputs or a text input, and for one numeric input when a column bears its
# name. Otherwise it is that one input's matrix, as data.matrix() makes it.
by_column <- function(frame, signature) {
  inputs <- signature$inputs
  length(inputs) != 1L || identical(inputs[[1L]]$element_type, "String") || signature$input_names %in% names(frame)
}

# Columns the model does not take are left out, as predict() methods of R's models leave them.
frame_columns <- function(frame, signature) {
  missing <- setdiff(signature$input_names, names(frame))
  if (length(missing)) {
    input_stop(sprintf("newdata lacks the column(s) %s for the model's input(s) of that name; the model's inputs are %s.",
                       name_list(missing), name_list(signature$input_names)))
  }
  values <- lapply(signature$input_names, function(name) .subset2(frame, name))
  names(values) <- signature$input_names
  values
}

match_inputs <- function(values, signature) {
  given <- names(values)
  if (is.null(given) || !all(nzchar(given))) {
    input_stop(sprintf("Every element of newdata needs the name of the input it goes to (%s).", name_list(signature$input_names)))
  }
  missing <- setdiff(signature$input_names, given)
  extra <- setdiff(given, signature$input_names)
  if (length(missing) || length(extra)) {
    input_stop(paste0("newdata ",
      if (length(missing)) paste0("lacks the model's input(s) ", name_list(missing)),
      if (length(missing) && length(extra)) " and ",
      if (length(extra)) paste0("has element(s) ", name_list(extra), " that are not inputs"),
      "; the model's inputs are ", name_list(signature$input_names), "."))
  }
  if (anyDuplicated(given)) input_stop(sprintf("newdata names input(s) %s more than once.", name_list(unique(given[duplicated(given)]))))
  values[signature$input_names]
}
