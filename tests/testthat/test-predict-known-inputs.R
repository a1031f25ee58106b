# predict() keeps, per session, what its R-side checks found of each kind of newdata (names,
# classes, types and dims), so that a loop of small calls does not check the same things again.
# A bad call after good ones must still fail, or warn, exactly as on a fresh session.

condition_of <- function(expr) tryCatch({ expr; NULL }, warning = identity, error = identity)

test_that("every refusal and warning of a first call is given after good calls of the same kind", {
  skip_without_runtime()
  stream <- list(audio = matrix(0.5, 1, 4), state = array(0.25, c(2, 1, 4)), sr = 16000L)
  typed <- list(i64 = c(1, 2), f64 = 1, flag = c(TRUE, FALSE), u8 = c(1L, 2L), i32 = 1L, f16 = 1, text = c("a", "b"))
  tokens <- list(input_ids = rbind(c(3L, 7L, 1L), c(4L, 2L, 0L)), attention_mask = rbind(c(1L, 1L, 1L), c(1L, 1L, 0L)))
  change <- function(good, ...) utils::modifyList(good, list(...))
  # The state kept native, as a streaming loop keeps it: a tensor is known by its type and dims.
  native <- change(stream, state = onnx_tensor(array(0.25, c(2, 1, 4)), type = "Float32"))
  # model, a good newdata, a bad one; the bad ones of the same kind as the good fail only on their values.
  cases <- list(
    list("streaming_state", stream, change(stream, sr = NA_integer_)),
    list("streaming_state", change(stream, sr = 16000), change(stream, sr = 16000.5)),
    list("streaming_state", stream, change(stream, audio = matrix(c(0.5, 1e39, 0, 0), 1))),
    list("streaming_state", stream, change(stream, audio = c(0.5, 0.5, 0.5, 0.5))),
    list("streaming_state", stream, change(stream, state = array(0.25, c(2, 1, 3)))),
    list("streaming_state", stream, change(stream, audio = matrix(0.5, 2, 4))),
    list("streaming_state", stream, stream[c("audio", "state")]),
    list("streaming_state", stream, c(stream, extra = 1)),
    list("streaming_state", stream, change(stream, sr = factor("16000"))),
    list("streaming_state", stream, change(stream, audio = matrix("a", 1, 4))),
    list("streaming_state", stream, change(stream, sr = c(16000L, 8000L))),
    list("streaming_state", stream[c("sr", "state", "audio")], change(stream[c("sr", "state", "audio")], sr = NA_integer_)),
    list("streaming_state", stream, unname(stream)),
    list("streaming_state", native, change(native, state = onnx_tensor(array(0.25, c(2, 1, 3)), type = "Float32"))),
    list("streaming_state", native, change(native, state = onnx_tensor(array(0.25, c(2, 1, 4)), type = "Float64"))),
    list("streaming_state", native, change(native, sr = onnx_tensor(16000L, type = "Int32", dim = integer()))),
    list("typed_compute", typed, change(typed, i64 = c(1, 2.5))),
    list("typed_compute", typed, change(typed, u8 = c(1L, 256L))),
    list("typed_compute", typed, change(typed, flag = c(TRUE, NA))),
    list("typed_compute", typed, change(typed, text = c("a", NA))),
    list("typed_compute", typed, change(typed, i64 = factor(c("1", "2")))),
    list("typed_compute", typed, change(typed, f64 = 1e300, f16 = 1e6)),
    list("token_embedding", tokens, change(tokens, attention_mask = matrix(1L, 2, 4))),
    list("token_embedding", tokens, change(tokens, input_ids = rbind(c(3L, NA, 1L), c(4L, 2L, 0L)))),
    list("token_embedding", tokens, change(tokens, input_ids = tokens$input_ids + 0.5)),
    # Outputs kept native: the kind is known, and the names in tensors = are checked at every call.
    list("streaming_state", native, native, list(tensors = "state_out"), list(tensors = "nope")),
    list("streaming_state", native, native, list(tensors = "state_out"), list(tensors = NA_character_)),
    list("streaming_state", native, native, list(tensors = "state_out"), list(tensors = "")),
    list("streaming_state", native, native, list(tensors = "state_out"), list(tensors = c("state_out", NA))),
    list("streaming_state", native, native, list(tensors = "state_out"), list(tensors = 1)),
    list("streaming_state", native, change(native, sr = 16000.5), list(tensors = "state_out"), list(tensors = "state_out")),
    list("sequence_output", c(1.5, 2), c(1.5, 2), list(tensors = TRUE), list(tensors = "parts"))
  )
  # A case's good and bad calls may take arguments (its 4th and 5th elements).
  scored <- function(session, newdata, args) do.call(predict, c(list(session, newdata), args))
  session_of <- function(name) {
    path <- if (name == "token_embedding") system.file("extdata", "token_embedding.onnx", package = "mivela") else fixture(paste0(name, ".onnx"))
    onnx_session(path, threads = 1)
  }
  for (case in cases) {
    good_args <- if (length(case) >= 4L) case[[4]] else list()
    bad_args <- if (length(case) >= 5L) case[[5]] else list()
    label <- paste(case[[1]], paste(deparse(case[[3]]), collapse = " "), paste(deparse(bad_args), collapse = " "))
    fresh <- condition_of(scored(session_of(case[[1]]), case[[3]], bad_args))
    expect_true(inherits(fresh, c("mivela_error", "mivela_warning")), info = label)
    session <- session_of(case[[1]])
    first <- scored(session, case[[2]], good_args)
    # Outputs kept native are new tensors at every call: their values are compared.
    same <- function(a, b) identical(rapply(list(a), as.array, classes = "onnx_tensor", how = "replace"),
                                     rapply(list(b), as.array, classes = "onnx_tensor", how = "replace"))
    expect_true(same(scored(session, case[[2]], good_args), first), info = label)
    # The good call's kind is kept: the bad call after it is checked with what was kept, or anew.
    expect_gte(length(mivela:::session_signature(session)$known), 1L)
    again <- condition_of(scored(session, case[[3]], bad_args))
    expect_identical(class(again), class(fresh), info = label)
    expect_identical(conditionMessage(again), conditionMessage(fresh), info = label)
    expect_true(same(scored(session, case[[2]], good_args), first), info = label)
  }
})

test_that("a call of a kind checked before gives what the same call gives on a fresh session", {
  skip_without_runtime()
  ids <- rbind(c(3L, 7L, 1L), c(4L, 2L, 0L))
  mask <- rbind(c(1L, 1L, 1L), c(1L, 1L, 0L))
  named <- ids
  rownames(named) <- c("first", "second")
  stream <- list(audio = matrix(0.5, 1, 4), state = array(0.25, c(2, 1, 4)), sr = 16000L)
  native <- utils::modifyList(stream, list(state = onnx_tensor(stream$state, type = "Float32")))
  # model, the call that makes the kind known, a call of that kind whose result must match a fresh session's.
  cases <- list(
    # Row names are no part of the kind, and still name the outputs' rows.
    list("token_embedding", list(list(input_ids = ids, attention_mask = mask)), list(list(input_ids = named, attention_mask = mask))),
    # Inputs named in another order than the model's are put in its order.
    list("token_embedding", list(list(attention_mask = mask, input_ids = ids)), list(list(attention_mask = mask, input_ids = named))),
    list("streaming_state", list(stream[c("sr", "audio", "state")]), list(stream[c("sr", "audio", "state")], simplify = FALSE)),
    list("streaming_state", list(native, tensors = "state_out"), list(native, tensors = "state_out")),
    list("streaming_state", list(native, tensors = TRUE), list(native, tensors = TRUE)),
    list("streaming_state", list(stream, tensors = "state_out"), list(stream)),
    list("streaming_state", list(stream), list(stream, tensors = "state_out")),
    # A warning of the native conversion is raised as on the full path.
    list("streaming_state", list(stream), list(utils::modifyList(stream, list(audio = matrix(c(1, 1e39, 0, 0), 1)))))
  )
  session_of <- function(name) {
    if (name == "token_embedding") shipped_session(name) else fixture_session(name)
  }
  values_of <- function(result) rapply(list(result), as.array, classes = "onnx_tensor", how = "replace")
  outcome <- function(session, args) {
    warned <- NULL
    result <- withCallingHandlers(do.call(predict, c(list(session), args)),
                                  warning = function(w) { warned <<- conditionMessage(w); invokeRestart("muffleWarning") })
    list(values = values_of(result), warned = warned,
         native = vapply(if (is.list(result)) result else list(result), inherits, NA, "onnx_tensor"))
  }
  for (case in cases) {
    label <- paste(case[[1]], paste(deparse(case[[3]]), collapse = " "))
    expected <- outcome(session_of(case[[1]]), case[[3]])
    session <- session_of(case[[1]])
    outcome(session, case[[2]])
    expect_identical(outcome(session, case[[3]]), expected, info = label)
  }
})

test_that("a session closed after calls of a kind is refused as closed, and a copy of it made before is rebuilt", {
  skip_without_runtime()
  stream <- list(audio = matrix(0.5, 1, 4), state = array(0.25, c(2, 1, 4)), sr = 16000L)
  for (tensors in list(NULL, "state_out")) {
    never_used <- onnx_session(fixture("streaming_state.onnx"))
    close(never_used)
    expected <- condition_of(predict(never_used, stream, tensors = tensors))
    session <- onnx_session(fixture("streaming_state.onnx"))
    first <- predict(session, stream)
    predict(session, stream, tensors = tensors)
    copy <- unserialize(serialize(session, NULL))
    close(session)
    refused <- condition_of(predict(session, stream, tensors = tensors))
    expect_s3_class(refused, "mivela_closed_session_error")
    expect_identical(conditionMessage(refused), conditionMessage(expected))
    expect_identical(predict(copy, stream), first)
  }
})

test_that("newdata's kind is the names, classes, types and dims its checks read, and nothing else", {
  skip_without_runtime()
  key <- function(x) mivela:::call_native(.Call(mivela:::mivela_input_key, x))
  base <- list(a = matrix(1, 2, 3), b = 1:3)
  same <- list(list(a = matrix(2, 2, 3), b = 4:6),
               list(a = matrix(1, 2, 3, dimnames = list(c("x", "y"), NULL)), b = c(u = 1L, v = 2L, w = 3L)))
  for (other in same) expect_identical(key(other), key(base))
  different <- list(list(b = 1:3, a = matrix(1, 2, 3)), list(a = matrix(1, 3, 2), b = 1:3), list(a = matrix(1L, 2, 3), b = 1:3),
                    list(a = matrix(1, 2, 3), b = 1:4), list(a = array(1, c(2, 3, 1)), b = 1:3), list(a = matrix(1, 2, 3), b = factor(1:3)),
                    list(a = matrix(1, 2, 3), c = 1:3), list(a = matrix(1, 2, 3), b = 1:3, c = 1), list(a = matrix(1, 2, 3)),
                    list(a = 1:6, b = 1:3))
  keys <- vapply(different, key, "")
  expect_false(anyDuplicated(c(key(base), keys)) > 0)
  # What the checks read more of, or classes with methods they would call, has no kind.
  for (x in list(data.frame(a = 1), list(a = list(1)), list(a = Sys.Date()), structure(list(a = 1), class = "thing"),
                 list(1, 2), NULL, list(a = NULL))) {
    expect_null(key(x))
  }
})

test_that("a call with every option at its default is scored with the options that checking them gives", {
  skip_without_runtime()
  session <- fixture_session("streaming_state")
  signature <- mivela:::session_signature(session)
  checked <- mivela:::scoring_options(signature, NULL, c("r", "storage"), NULL, FALSE)
  checked$run <- mivela:::run_settings(session, signature, NULL, NULL, NULL)
  expect_identical(mivela:::default_options, checked)
})
