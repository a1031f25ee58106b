# onnx_tensor(): values converted once with predict()'s rules, kept in the runtime between
# calls, read back with R's indexing, freed by R's collector, and refused where they cannot go.

typed_values <- list(f64 = matrix(c(2^40 + 1, -0.5, NA, 3, 4, 5), 2), f16 = c(1 / 3, 65504, NA), bf16 = c(1 / 3, -3),
                     i8 = c(-1L, 127L), i16 = c(-32768, 32767), i32 = c(.Machine$integer.max, 1L),
                     i64 = matrix(c(2^31 + 1, -1, 2^53, 0, 1, 2), 2), u8 = as.raw(c(0, 255)), u16 = c(0L, 65535L),
                     u32 = c(0, 2^32 - 1), u64 = c(0, 2^53), flag = matrix(c(TRUE, FALSE, FALSE, TRUE, TRUE, FALSE), 2),
                     text = matrix(c("a", "\u00e9", "", "NA", "b", "c"), 2))
typed_types <- c(f64 = "Float64", f16 = "Float16", bf16 = "Bfloat16", i8 = "Int8", i16 = "Int16", i32 = "Int32",
                 i64 = "Int64", u8 = "Uint8", u16 = "Uint16", u32 = "Uint32", u64 = "Uint64", flag = "Bool", text = "String")

# The library's own counts of handles, read through the probe (make test builds it); the test
# is skipped without it.
probe_counts <- function() {
  skip_without_runtime()
  probe <- Sys.getenv("MIVELA_PROBE")
  if (!nzchar(probe)) skip("the probe into the library is not built (make test builds it)")
  dyn.load(probe)
  loaded <- getLoadedDLLs()[["mivela"]][["path"]]
  function() .Call("mivela_probe_counts", loaded)
}

stream_inputs <- function(state = array(c(1, 2, 3, 4, 5, 6, 7, 8), c(2, 1, 4)), audio = matrix(c(0.5, -1, 2, 0), 1, 4)) {
  list(audio = audio, state = state, sr = 8000L)
}

test_that("every element type goes in and comes back as predict() converts it, with R's indexing", {
  skip_without_runtime()
  session <- onnx_session(fixture("typed_identity.onnx"))
  from_r <- predict(session, typed_values)
  tensors <- Map(onnx_tensor, typed_values, typed_types)
  kept <- predict(session, tensors, tensors = TRUE)
  converted <- predict(session, tensors)
  for (name in names(typed_values)) {
    out <- paste0(name, "_out")
    expected <- as.array(from_r[[out]])
    expect_identical(as.array(tensors[[name]]), expected, info = name)
    expect_s3_class(kept[[out]], "onnx_tensor")
    expect_identical(as.array(kept[[out]]), expected, info = name)
    expect_identical(converted[[out]], from_r[[out]], info = name)
    expect_identical(onnx_tensor_type(kept[[out]]), typed_types[[name]])
    expect_identical(dim(kept[[out]]), dim(expected))
    expect_identical(as.vector(kept[[out]]), as.vector(from_r[[out]]), info = name)
  }
  # Element [i, j, k] of the array is element [i, j, k] of the tensor, at any rank.
  cube <- array(1:24, 2:4)
  expect_identical(as.array(onnx_tensor(cube, "Int32")), cube)
  expect_identical(as.array(onnx_tensor(cube, "Float32", dim = c(4, 3, 2))), array(as.numeric(1:24), 4:2))
  expect_identical(dim(onnx_tensor(5L, "Int64", dim = integer())), integer())
  if (requireNamespace("bit64", quietly = TRUE)) {
    expect_identical(as.array(kept$i64_out, integer64 = TRUE), predict(session, typed_values, integer64 = TRUE)$i64_out)
  }
})

test_that("a tensor holds the values it was made of, whatever R does with the vector later", {
  skip_without_runtime()
  x <- c(1, 2, 3)
  tensor <- onnx_tensor(x, "Float64")
  x[1] <- 100
  expect_identical(as.array(tensor), as.array(c(1, 2, 3)))
  expect_identical(format(tensor), "<onnx_tensor Float64 [3]>")
  expect_output(print(tensor), "<onnx_tensor Float64 [3]>", fixed = TRUE)
})

test_that("inputs mix R values and tensors, and a state kept as a tensor gives the R loop's results", {
  skip_without_runtime()
  session <- onnx_session(fixture("streaming_state.onnx"))
  r_values <- stream_inputs()
  mixed <- stream_inputs(state = onnx_tensor(r_values$state, "Float32"))
  expect_identical(predict(session, mixed), predict(session, r_values))
  mixed$sr <- onnx_tensor(8000L, "Int64", dim = integer())
  expect_identical(predict(session, mixed), predict(session, r_values))

  state_r <- r_values$state
  state_native <- onnx_tensor(state_r, "Float32")
  for (step in 1:5) {
    audio <- matrix(step / c(1, 2, 3, 4), 1, 4)
    from_r <- predict(session, stream_inputs(state_r, audio))
    native <- predict(session, stream_inputs(state_native, audio), tensors = "state_out")
    expect_identical(native$probability, from_r$probability)
    state_r <- from_r$state_out
    state_native <- native$state_out
  }
  expect_identical(as.array(state_native), state_r)

  # Initializers a run overrides take tensors too.
  scaled <- onnx_session(system.file("extdata", "scaled.onnx", package = "mivela"))
  expect_identical(predict(scaled, matrix(1, 2, 3), initializers = list(scale = onnx_tensor(10, "Float32", dim = integer()))),
                   predict(scaled, matrix(1, 2, 3), initializers = list(scale = 10)))
})

test_that("tensors = keeps the outputs it names, and refuses outputs that are not tensors or not returned", {
  skip_without_runtime()
  session <- onnx_session(fixture("streaming_state.onnx"))
  both <- predict(session, stream_inputs(), tensors = TRUE)
  expect_true(all(vapply(both, inherits, NA, "onnx_tensor")))
  one <- predict(session, stream_inputs(), tensors = "state_out")
  expect_true(is.matrix(one$probability))
  expect_s3_class(one$state_out, "onnx_tensor")
  chosen <- predict(session, stream_inputs(), outputs = "state_out", tensors = TRUE)
  expect_s3_class(chosen, "onnx_tensor")
  expect_identical(predict(session, stream_inputs(), tensors = FALSE), predict(session, stream_inputs()))
  sequence <- onnx_session(fixture("sequence_output.onnx"))
  expect_true(is.list(predict(sequence, c(1.5, 2), tensors = TRUE)$parts))
  refused <- list(list(session, list(tensors = "nope")), list(session, list(outputs = "probability", tensors = "state_out")),
                  list(session, list(tensors = NA_character_)), list(session, list(tensors = 1)),
                  list(sequence, list(tensors = "parts")))
  for (case in refused) {
    newdata <- if (identical(case[[1]], session)) stream_inputs() else c(1.5, 2)
    expect_error(do.call(predict, c(list(case[[1]], newdata), case[[2]])), class = "mivela_tensor_error")
  }
})

test_that("tensors that do not fit, or cannot go where they are sent, are refused with classed errors", {
  skip_without_runtime()
  session <- onnx_session(fixture("streaming_state.onnx"))
  state <- onnx_tensor(array(0, c(2, 1, 4)), "Float32")
  closing <- onnx_session(fixture("streaming_state.onnx"))
  orphan <- predict(closing, stream_inputs(), tensors = TRUE)$state_out
  close(closing)
  batched <- onnx_session(fixture("fixed_batch_3.onnx"))
  released <- onnx_tensor(array(0, c(2, 1, 4)), "Float32")
  expect_null(close(released))
  expect_null(close(released))  # closing it again does nothing
  cases <- list(
    wrong_type = list(quote(predict(session, stream_inputs(state = onnx_tensor(array(0L, c(2, 1, 4)), "Int32")))), "mivela_input_validation_error"),
    wrong_shape = list(quote(predict(session, stream_inputs(state = onnx_tensor(array(0, c(2, 1, 3)), "Float32")))), "mivela_input_validation_error"),
    wrong_rank = list(quote(predict(session, stream_inputs(state = onnx_tensor(0, "Float32")))), "mivela_input_validation_error"),
    closed_input = list(quote(predict(session, stream_inputs(state = orphan))), "mivela_tensor_error"),
    closed_values = list(quote(as.array(orphan)), "mivela_tensor_error"),
    released_input = list(quote(predict(session, stream_inputs(state = released))), "mivela_tensor_error"),
    released_values = list(quote(as.vector(released)), "mivela_tensor_error"),
    released_dims = list(quote(dim(released)), "mivela_tensor_error"),
    saved = list(quote(saveRDS(state, tempfile())), "mivela_tensor_error"),
    saved_in_list = list(quote(save(state, file = tempfile())), "mivela_tensor_error"),
    serialized = list(quote(serialize(list(a = 1, b = state), NULL)), "mivela_tensor_error"),
    chunked = list(quote(predict(session, stream_inputs(state = state), chunk_size = 1)), "mivela_tensor_error"),
    chunked_outputs = list(quote(predict(session, stream_inputs(), chunk_size = 1, tensors = TRUE)), "mivela_tensor_error"),
    fixed_batch = list(quote(predict(batched, onnx_tensor(matrix(0, 4, 2), "Float32"))), "mivela_tensor_error"),
    value_na = list(quote(onnx_tensor(c(1, NA), "Int64")), "mivela_input_validation_error"),
    value_factor = list(quote(onnx_tensor(factor("a"), "Float32")), "mivela_input_validation_error"),
    value_dims = list(quote(onnx_tensor(1:6, "Int32", dim = c(4, 2))), "mivela_input_validation_error"),
    value_type = list(quote(onnx_tensor(1, "Complex64")), "mivela_tensor_error"),
    value_list = list(quote(onnx_tensor(list(1))), "mivela_tensor_error")
  )
  for (name in names(cases)) {
    expect_error(eval(cases[[name]][[1]]), class = cases[[name]][[2]], info = name)
  }
  expect_warning(onnx_tensor(c(1, 1e300), "Float32"), class = "mivela_conversion_warning")
  expect_identical(format(orphan), "<onnx_tensor Float32 [2, 1, 4]>")
  expect_identical(format(released), "<onnx_tensor closed: its values were released>")
})

test_that("tensors whose dims change after a good call are checked again, as a session's first call checks them", {
  skip_without_runtime()
  stream <- fixture("streaming_state.onnx")
  tokens <- system.file("extdata", "token_embedding.onnx", package = "mivela")
  ids <- function(rows, columns) onnx_tensor(matrix(1, rows, columns), "Int64")
  cases <- list(
    misfit = list(stream, stream_inputs(state = onnx_tensor(array(0, c(2, 1, 4)), "Float32")),
                  stream_inputs(state = onnx_tensor(array(0, c(2, 1, 3)), "Float32"))),
    shared = list(tokens, list(input_ids = ids(2, 3), attention_mask = ids(2, 3)),
                  list(input_ids = ids(2, 3), attention_mask = ids(2, 2))),
    shared_rows = list(tokens, list(input_ids = ids(2, 3), attention_mask = ids(2, 3)),
                       list(input_ids = ids(3, 3), attention_mask = ids(2, 3)))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    first <- tryCatch(predict(onnx_session(case[[1]]), case[[3]]), mivela_error = identity)
    expect_s3_class(first, "mivela_input_validation_error")
    session <- onnx_session(case[[1]])
    for (round in 1:2) {
      expect_type(predict(session, case[[2]], tensors = TRUE), "list")
      expect_error(predict(session, case[[3]], tensors = TRUE), conditionMessage(first), fixed = TRUE,
                   class = "mivela_input_validation_error", info = name)
    }
  }
})

test_that("a tensor that arrives in another process anyway is refused there, and printed as such", {
  skip_without_runtime()
  # The oldest serialization format writes the marker as plain data: the pointer arrives empty.
  bytes <- in_child(function() serialize(mivela::onnx_tensor(array(0, c(2, 1, 4)), "Float32"), NULL, version = 2))
  arrived <- unserialize(bytes)
  session <- onnx_session(fixture("streaming_state.onnx"))
  expect_error(predict(session, stream_inputs(state = arrived)), class = "mivela_tensor_error")
  expect_error(as.array(arrived), class = "mivela_tensor_error")
  expect_match(format(arrived), "another process")
})

test_that("R's collector frees tensors: the registry and the live handles are back where they were", {
  probed <- probe_counts()
  counts <- function() {
    invisible(gc(full = TRUE))
    probed()[c("registry", "tensors")]
  }
  session <- onnx_session(fixture("streaming_state.onnx"))
  inputs <- stream_inputs(state = onnx_tensor(array(0, c(2, 1, 4)), "Float32"))
  before <- counts()
  for (i in seq_len(5000)) made <- onnx_tensor(c(i, 2, 3), "Float32")
  for (i in seq_len(2500)) inputs$state <- predict(session, inputs, tensors = TRUE)$state_out
  expect_identical(counts()[["tensors"]], before[["tensors"]] + 1)  # the last state, still held
  rm(made)
  inputs$state <- NULL
  expect_identical(counts(), before - c(0, 1))
  # close() frees a tensor at once, with no collection.
  held <- lapply(1:3, function(i) onnx_tensor(c(i, 2, 3), "Float32"))
  live <- function() probed()[["tensors"]]
  made_three <- live()
  for (tensor in held) close(tensor)
  expect_identical(live(), made_three - 3)
  rm(held, tensor)
  expect_identical(counts(), before - c(0, 1))
})

test_that("large tensors that are no longer held are collected before they pile up", {
  probed <- probe_counts()
  live <- function() probed()[["tensors"]]
  bytes <- raw(4e6)
  session <- onnx_session(fixture("streaming_state.onnx"))
  inputs <- stream_inputs(state = onnx_tensor(array(0, c(2, 1, 4)), "Float32"))
  # 400 MB of tensors, 4 MB each, made by loops that allocate too little in R for R's collector
  # to run by itself: the bytes the dead ones hold ask for collections. Each predict() keeps two
  # small outputs.
  loops <- list(made = function() made <<- onnx_tensor(bytes, "Uint8"),
                with_runs = function() {
                  made <<- onnx_tensor(bytes, "Uint8")
                  inputs$state <<- predict(session, inputs, tensors = TRUE)$state_out
                })
  per_step <- c(made = 1, with_runs = 3)
  for (name in names(loops)) {
    invisible(gc(full = TRUE))
    before <- live()
    most <- 0
    for (i in seq_len(100)) {
      loops[[name]]()
      most <- max(most, live() - before)
    }
    expect_lte(most, 50 * per_step[[name]], label = name)
  }
})
