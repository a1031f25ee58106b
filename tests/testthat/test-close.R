# close(): the model is released at once; the session is closed from then on.

test_that("a closed session is an error to use, prints as closed, and is not rebuilt elsewhere", {
  skip_without_runtime()
  for (make in list(function(path) onnx_session(path), function(path) RSession$from_path(path))) {
    path <- system.file("extdata", "iris_logreg.onnx", package = "mivela")
    session <- make(path)
    saved_before <- serialize(session, NULL)
    expect_null(close(session))
    expect_identical(mivela:::call_native(.Call(mivela:::mivela_session_state, session)), "closed")
    for (use in list(function(s) predict(s, matrix(1, 1, 4)), model_inputs, model_metadata)) {
      error <- error_of(use(session))
      expect_s3_class(error, "mivela_closed_session_error")
      expect_match(conditionMessage(error), paste("This session was closed with close(), which released its model",
                                                  paste0("(", normalizePath(path), ")")), fixed = TRUE)
    }
    expect_match(format(session), "closed: its model .* was released")
    expect_null(close(session))  # again: nothing to do
    # A copy made after closing stays closed; one made before is a session of its own.
    expect_s3_class(error_of(predict(unserialize(serialize(session, NULL)), matrix(1, 1, 4))),
                    "mivela_closed_session_error")
    if (inherits(session, "onnx_session")) {
      expect_identical(dim(predict(unserialize(saved_before), matrix(1, 1, 4))), c(1L, 3L))
    }
  }
})

test_that("closing a rebuilt copy releases its model from the cache too; an unbuilt copy stays unbuilt", {
  skip_without_runtime()
  onnx_session_cache(release = TRUE)
  session <- onnx_session(fixture("identity.onnx"))
  copy <- unserialize(serialize(session, NULL))
  model_inputs(copy)
  expect_identical(onnx_session_cache()$sessions, 1L)
  close(copy)
  expect_identical(nrow(onnx_session_cache()), 0L)  # nothing holds the model any more
  expect_identical(names(model_inputs(session)), "x")  # the original is another session
  unbuilt <- unserialize(serialize(session, NULL))
  close(unbuilt)
  expect_s3_class(error_of(unbuilt$get_model_path()), "mivela_closed_session_error")
})
