# Newdata scored in parts (chunks on a future plan, runs of a model's fixed batch) has each
# part's outputs joined along their first dimension. That is right only for an output with one
# row per row of newdata, which the other rows leave alone; joined otherwise (a transpose, a
# [batch, batch] matrix, values centred on the batch's means), the result would be wrong without
# a word. So an output is joined only when that is shown: the model declares its first
# dimension with the symbol of the batch (and no later one with it); or, where the declarations
# cannot tell (dimensions left open without a symbol, as converters export `label [?]`; a
# sequence of maps; the fixed sizes of a fixed batch), the first two rows scored together give
# the rows that each gives alone. Everything else is refused before any part is scored.

# `split`: the inputs whose first dimension is the batch; `parts`: what a refusal says cannot be
# joined, and what to do instead (batch_parts(), chunk_parts()).
check_row_outputs <- function(session, inputs, signature, options, split, parts) {
  names <- if (is.null(options$outputs)) names(signature$outputs) else options$outputs
  symbols <- lapply(signature$inputs, function(input) input$symbols)
  batch_symbols <- unlist(lapply(symbols[split], function(s) s[1L]))
  batch_symbols <- batch_symbols[!is.na(batch_symbols) & nzchar(batch_symbols)]
  # Every dimension the inputs name, but the batch, is known not to be the batch.
  not_batch <- setdiff(unlist(symbols), c("", batch_symbols))
  verdicts <- vapply(names, function(name) row_verdict(signature$outputs[[name]]$type, inputs$batch, batch_symbols, not_batch), "")
  for (name in names[verdicts == "no"]) unjoinable_stop(name, signature, parts)
  unsure <- names[verdicts == "probe"]
  if (length(unsure) && batch_rows(inputs$dims[split]) >= 2) probe_rows(session, inputs, signature, options, split, unsure, parts)
  invisible()
}

# "yes" when the declarations show one row per row, "no" when they show otherwise (no
# dimensions, a first dimension of another size or symbol, the batch's symbol also later, a map,
# a sequence of tensors, whose length nothing ties to the rows), "probe" when they cannot tell.
row_verdict <- function(type, batch, batch_symbols, not_batch) {
  switch(type$kind,
    Optional = row_verdict(type$element, batch, batch_symbols, not_batch),
    # A sequence of maps has one map per row (a classifier's probabilities), if any length.
    Sequence = if (!identical(type$element$kind, "Map")) "no" else if (identical(batch, 1)) "yes" else "probe",
    Tensor = {
      dims <- type$dims
      symbols <- type$symbols
      if (!length(dims) || any(symbols[-1L] %in% batch_symbols)) return("no")
      if (!is.null(batch)) {
        # Runs of a batch of one row cannot mix rows; a larger batch's sizes do not tell.
        if (!is.na(dims[[1L]]) && dims[[1L]] != batch) return("no")
        return(if (batch == 1) "yes" else "probe")
      }
      if (!is.na(dims[[1L]])) return("no")
      if (symbols[[1L]] %in% batch_symbols) return("yes")
      if (symbols[[1L]] %in% not_batch) return("no")
      "probe"
    },
    "no")
}

unjoinable_stop <- function(name, signature, parts, why = "", parent = NULL, claim = "does not have") {
  mivela_stop(sprintf("Output %s (%s) %s one row per row of newdata%s, so %s. %s",
                      quote_name(name), format_type(signature$outputs[[name]]$type), claim, why, parts$what, parts$fix),
              "mivela_chunk_error", parent)
}

# Scores the first two rows together and each alone (in batches filled up with copies of their
# last row, for a fixed batch), once per call, and refuses the outputs whose rows differ.
probe_rows <- function(session, inputs, signature, options, split, names, parts) {
  options$outputs <- names
  batch <- inputs$batch
  score <- function(rows) {
    taken <- if (is.null(batch)) rows else filled_rows(length(rows), batch) + rows[[1L]] - 1
    part <- rows_of(inputs, taken, options$layout, split)
    tryCatch(native_predict(session, part$values, part$dims, options), mivela_inference_error = function(e) {
      unjoinable_stop(names[[1L]], signature, parts, claim = "is not shown to have",
                      sprintf(" (the model does not say, and scoring the first two rows together and alone failed: %s)",
                              trimws(conditionMessage(e))), e)
    })
  }
  together <- score(1:2)
  alone <- list(score(1), score(2))
  scored <- if (is.null(batch)) c(2, 1) else c(batch, batch)
  for (name in names) {
    pieces <- list(together[[name]], alone[[1L]][[name]], alone[[2L]][[name]])
    shown <- rows_match(pieces[[1L]], scored[[1L]]) && rows_match(pieces[[2L]], scored[[2L]]) &&
      rows_match(pieces[[3L]], scored[[2L]])
    if (shown) {
      first <- function(piece, rows) take_rows(piece, piece_dims(piece), rows, options$layout)
      shown <- same_values(first(pieces[[1L]], 1:2), bind_rows(list(first(pieces[[2L]], 1), first(pieces[[3L]], 1)), options$layout))
    }
    if (!shown) {
      unjoinable_stop(name, signature, parts,
                      " (the model does not say, and the first two rows scored together give other values than each alone)")
    }
  }
}

# Equal dimensions and values; doubles within the rounding that scoring rows in another batch
# can bring.
same_values <- function(x, y) {
  if (!identical(dim(x), dim(y)) || length(x) != length(y) || !identical(typeof(x), typeof(y))) return(FALSE)
  exact <- !is.double(x) || inherits(x, "integer64")
  x <- as.vector(unclass(x))
  y <- as.vector(unclass(y))
  if (exact) return(identical(x, y))
  same <- (is.na(x) & is.na(y)) | x == y | abs(x - y) <= 1e-5 * pmax(1, abs(x))
  isTRUE(all(same))
}
