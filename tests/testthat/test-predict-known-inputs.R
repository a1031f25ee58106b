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
    list("token_embedding", tokens, change(tokens, input_ids = tokens$input_ids + 0.5))
  )
  session_of <- function(name) {
    path <- if (name == "token_embedding") system.file("extdata", "token_embedding.onnx", package = "mivela") else fixture(paste0(name, ".onnx"))
    onnx_session(path, threads = 1)
  }
  for (case in cases) {
    label <- paste(case[[1]], paste(deparse(case[[3]]), collapse = " "))
    fresh <- condition_of(predict(session_of(case[[1]]), case[[3]]))
    expect_true(inherits(fresh, c("mivela_error", "mivela_warning")), info = label)
    session <- session_of(case[[1]])
    first <- predict(session, case[[2]])
    expect_identical(predict(session, case[[2]]), first, info = label)
    # The good call's kind is kept: the bad call after it is checked with what was kept, or anew.
    expect_gte(length(mivela:::session_signature(session)$known), 1L)
    again <- condition_of(predict(session, case[[3]]))
    expect_identical(class(again), class(fresh), info = label)
    expect_identical(conditionMessage(again), conditionMessage(fresh), info = label)
    expect_identical(predict(session, case[[2]]), first, info = label)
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
