# predict(): what it refuses before running, and the classed errors it raises.

test_that("models whose inputs mivela cannot send are refused before anything runs", {
  skip_without_runtime()
  # The newdata would be wrong too: the model is refused first.
  error <- error_of(predict(fixture_session("sequence_of_maps_input"), "not the data"))
  expect_s3_class(error, c("mivela_unsupported_type_error", "mivela_input_validation_error", "mivela_error"))
  lines <- strsplit(conditionMessage(error), "\n")[[1]]
  expect_identical(lines, c(paste("The model has inputs that mivela cannot feed; it sends tensors of numbers, logical values",
                                  "and text, sequences of them, and maps with text or Int64 keys:"),
                            "  input records: Sequence(Map(String -> Float32))"))
  expect_s3_class(error_of(predict(fixture_session("no_inputs"))), "mivela_input_validation_error")
  # The native routine refuses them too, whatever it is given; the package's routines return
  # their errors as values of class mivela_failure.
  failure <- .Call(mivela:::mivela_predict, fixture_session("sequence_of_maps_input"), list(records = list(1), x = c(1, 2)),
                   NULL, NULL, TRUE, NULL, FALSE, NULL)
  expect_s3_class(failure, "mivela_failure")
  expect_identical(failure$class, "mivela_input_validation_error")
  expect_match(failure$message, "Input validation failed: Input 'records' is a Sequence(Map { key: String, value: Float32 }), which mivela cannot send",
               fixed = TRUE)
})

test_that("newdata that does not fit the model is refused with a message that names the input", {
  skip_without_runtime()
  iris_model <- shipped_session("iris_logreg")
  linear <- shipped_session("linear")
  add_mul <- fixture_session("add_mul")
  X <- as.matrix(iris[1:5, 1:4])
  ab <- list(a = matrix(1:3, 1), b = matrix(4:6, 1))
  with_matrix <- data.frame(a = 1:2)
  with_matrix$m <- matrix(1:4, 2)
  cases <- list(
    list(iris_model, t(X), "Input 'X' is Float32 [batch, 4]; newdata gives an array with dims [4, 5]. Element [i, j, ...]"),
    list(linear, c(1, 2, 3), "a vector of length 3. "),
    list(linear, c(1, 2, 3), "For one observation, give a one-row matrix: matrix(x, nrow = 1)."),
    list(fixture_session("square_3x3"), matrix(1, 3, 4), "Float32 [3, 3]; newdata gives an array with dims [3, 4]"),
    list(add_mul, ab["a"], "newdata lacks the model's input(s) 'b'; the model's inputs are 'a', 'b'."),
    list(add_mul, c(ab, z = 1), "has element(s) 'z' that are not inputs"),
    list(add_mul, unname(ab), "needs the name of the input it goes to"),
    list(add_mul, ab[c("a", "b", "a")], "names input(s) 'a' more than once"),
    list(add_mul, matrix(1:3, 1), "The model has 2 inputs ('a', 'b'); give newdata as a list"),
    list(linear, matrix("a", 1, 3), "Input 'x' takes Float32 tensors (numbers); newdata gives character values."),
    list(linear, list(x = list(1, 2, 3)), "newdata gives a list."),
    list(linear, matrix(1i, 1, 3), "newdata gives complex values."),
    list(fixture_session("string_input"), 1:3, "Input 'words' takes String tensors (text); newdata gives integer values."),
    list(fixture_session("string_input"), Sys.Date(), "newdata gives an object of class Date."),
    list(linear, data.frame(a = 1, b = "x", d = 2),
         "Column(s) 'b' (character) of newdata cannot go to input 'x'"),
    list(linear, with_matrix, "Column(s) 'm' (a matrix column) of newdata cannot go to input 'x'"),
    list(linear, quote(expr = ), "predict() needs newdata")
  )
  for (case in cases) {
    error <- if (identical(case[[2]], quote(expr = ))) error_of(predict(case[[1]])) else error_of(predict(case[[1]], case[[2]]))
    expect_s3_class(error, c("mivela_input_validation_error", "mivela_error"))
    expect_match(conditionMessage(error), case[[3]], fixed = TRUE)
  }
  expect_s3_class(error_of(predict(linear, matrix(1, 1, 3), layout = "rows")), "mivela_input_validation_error")
  expect_warning(predict(linear, matrix(1, 1, 3), kind = "prob"), "kind")
})

test_that("inputs that share a dimension are checked against each other before anything runs", {
  skip_without_runtime()
  encoder <- shipped_session("token_embedding")  # input_ids, attention_mask: Int64 [batch, sequence]
  cases <- list(
    list(encoder, list(input_ids = matrix(1L, 2, 3), attention_mask = matrix(1L, 2, 2)),
         "Inputs 'input_ids' (Int64 [batch, sequence], given as [2, 3]) and 'attention_mask' (Int64 [batch, sequence], given as [2, 2]) share the dimension 'sequence', so newdata must give it one size."),
    # Rows of a list.
    list(encoder, list(input_ids = matrix(1L, 3, 2), attention_mask = matrix(1L, 2, 2)),
         "'attention_mask' (Int64 [batch, sequence], given as [2, 2]) share the dimension 'batch'"),
    list(fixture_session("add_mul"), list(a = matrix(1:6, 2), b = matrix(1:9, 3)),
         "Inputs 'a' (Float32 [batch, 3], given as [2, 3]) and 'b' (Float32 [batch, 3], given as [3, 3]) share the dimension 'batch'"),
    # The same symbols in other places: typed_identity's f64 and text are [rows, cols].
    list(fixture_session("typed_identity"), identity_inputs(text = matrix("a", 3, 2)),
         "Inputs 'f64' (Float64 [rows, cols], given as [2, 3]) and 'text' (String [rows, cols], given as [3, 2]) share the dimension 'rows'")
  )
  for (case in cases) {
    error <- error_of(predict(case[[1]], case[[2]]))
    expect_s3_class(error, c("mivela_input_validation_error", "mivela_error"))
    expect_match(conditionMessage(error), case[[3]], fixed = TRUE)
  }
  # Inputs of symbols of their own take any sizes.
  expect_identical(predict(fixture_session("mixed_inputs"), list(x = 1:3, words = "a")), list(y = c(2, 4, 6), codes = 1))
})

test_that("errors of the native library come back classed, as plain text, with the runtime's code", {
  skip_without_runtime()
  # A shape the runtime cannot reshape to: it refuses the run, with a code of its own.
  for (newdata in list(list(x = 1:6, shape = c(4, 4)), list(x = as.double(1:6), shape = c(4, 4)))) {
    error <- error_of(predict(fixture_session("dynamic_reshape"), newdata))
    expect_s3_class(error, c("mivela_inference_error", "mivela_error"))
    expect_match(conditionMessage(error), "^Inference failed: Inference execution failed: Non-zero status code")
    expect_false(grepl("Evaluation error|\\\\n", conditionMessage(error)))
    expect_true(is.integer(error$code) && length(error$code) == 1L && !is.na(error$code) && error$code > 0L)
  }

  # A session that did not survive serialization: the binding refuses it, without a runtime code.
  restored <- unserialize(serialize(shipped_session("linear"), NULL))
  error <- error_of(predict(restored, matrix(1, 1, 3)))
  expect_s3_class(error, c("mivela_invalid_handle_error", "mivela_error"))
  expect_match(conditionMessage(error), "not loaded in this R process", fixed = TRUE)
  expect_identical(error$code, NA_integer_)
})

test_that("a package routine's failure is raised by the class it names, whatever its message says", {
  skip_without_runtime()
  session <- fixture_session("dynamic_reshape")
  failure <- .Call(mivela:::mivela_predict, session, list(x = 1:6, shape = c(4, 4)), NULL, NULL, TRUE, NULL, FALSE, NULL)
  expect_identical(failure$class, "mivela_inference_error")
  # The same failure worded as no stage words it, or as another stage: the class stays.
  for (message in c("The run did not go through", "Model load failed: no", "")) {
    reworded <- failure
    reworded$message <- message
    error <- tryCatch(mivela:::raise_failure(reworded), error = identity)
    expect_s3_class(error, c("mivela_inference_error", "mivela_error"))
    expect_identical(conditionMessage(error), message)
    expect_identical(error$code, failure$code)
  }
  # Each stage's failure as predict() raises it.
  cases <- list(
    list(quote(onnx_session(fixture("not_a_model.onnx"))), "mivela_model_load_error"),
    list(quote(predict(session, list(x = 1:6, shape = c(4, 4)))), "mivela_inference_error"),
    list(quote(onnx_session(readBin(fixture("add_mul.onnx"), "raw", 10))), "mivela_model_load_error")
  )
  for (case in cases) expect_s3_class(error_of(eval(case[[1]])), case[[2]])
})

test_that("an optional output that holds nothing comes back as NULL", {
  skip_without_runtime()
  # That it holds nothing is known only when the model runs. The runtime has crashed when asked
  # about such values, so this runs in a child process.
  result <- in_child(function(model) {
    session <- mivela::RSession$from_path(model)
    list(predict(session, c(1, 2)), predict(session, c(1, 2), outputs = "nothing"))
  }, list(model = normalizePath(fixture("empty_optional.onnx"))))
  expect_identical(result, list(list(y = c(1, 2), nothing = NULL), NULL))
})

test_that("the native error texts are unwrapped and unescaped", {
  cases <- list(
    c(session_error('Model load failed: no \\"model\\" at C:\\\\m.onnx'), 'Model load failed: no "model" at C:\\m.onnx'),
    c(session_error('a\\nb\\tc\\r\\u{7f}d\\u{301}'), "a\nb\tc\r\u007fd\u0301"),
    c(session_error('ends in a backslash \\\\'), "ends in a backslash \\"),
    c("Expected List got Integers", "Expected List got Integers")
  )
  for (case in cases) expect_identical(mivela:::native_error_text(case[[1]]), case[[2]])
  classify <- function(text) mivela:::classify_native_error(simpleError(text))$class
  expect_identical(classify(session_error("Execution provider error: x")), "mivela_execution_provider_error")
  expect_identical(classify(session_error("Data conversion failed: x")), "mivela_data_conversion_error")
  expect_identical(classify("Incorrect external pointer type mivela::RSession"), "mivela_invalid_handle_error")
  expect_identical(classify("R has thrown an error."), "mivela_native_error")
})
