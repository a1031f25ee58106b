# predict() with inputs that are not tensors: a list of arrays for a sequence of tensors, a
# named vector for a map; values checked against the numbers R computes.

test_that("a list of arrays is a sequence: its length and its tensors joined, as R counts and binds them", {
  skip_without_runtime()
  session <- onnx_session(fixture("sequence_length.onnx"))
  parts <- list(matrix(c(1.5, 2, 3, 4), 2), matrix(c(-1, 10), 1), matrix(0.25 * 1:6, 3))
  expected <- list(count = as.numeric(length(parts)), joined = do.call(rbind, parts))
  # The list itself, and the list named by the input, for the model's one input.
  expect_identical(predict(session, parts), expected)
  expect_identical(predict(session, list(parts = parts)), expected)
  # One array is a sequence of one.
  expect_identical(predict(session, parts[3]), list(count = 1, joined = parts[[3]]))
  # Integers and logical values go as the sequence's Float32; layout "storage" reads each
  # array's storage row-major, as it does for a tensor.
  expect_identical(predict(session, list(matrix(1:4, 2), matrix(TRUE, 1, 2)))$joined, rbind(matrix(1:4, 2), c(1, 1)))
  expect_identical(predict(session, list(matrix(1:4, 2)), layout = "storage")$joined, matrix(as.double(1:4), 2))
})

test_that("a sequence beside another input picks the tensor R's index names, lengths differing", {
  skip_without_runtime()
  session <- onnx_session(fixture("sequence_at.onnx"))
  parts <- list(1:3, c(10L, 20L), -5L)
  for (position in c(0, 1, 2, -1, -3)) {
    # SequenceAt counts from 0, and back from the end when negative.
    index <- if (position < 0) length(parts) + position + 1 else position + 1
    expect_identical(predict(session, list(parts = parts, position = position)), parts[[index]], info = position)
  }
  expect_s3_class(error_of(predict(session, list(parts = parts, position = 3))), "mivela_inference_error")
})

test_that("a named vector is a map: its names are the keys, as text or as Int64 numbers", {
  skip_without_runtime()
  text_keys <- onnx_session(fixture("map_input.onnx"))  # DictVectorizer, vocabulary a, b
  expect_identical(predict(text_keys, c(b = 2.5, a = -1)), matrix(c(-1, 2.5), 1))
  # Keys outside the vocabulary are left out; those missing are 0; an empty map is all zeros.
  expect_identical(predict(text_keys, c(zz = 7, a = 3L)), matrix(c(3, 0), 1))
  expect_identical(predict(text_keys, stats::setNames(numeric(), character())), matrix(c(0, 0), 1))
  expect_identical(predict(text_keys, list(features = c(a = 1, b = 2))), matrix(c(1, 2), 1))

  int_keys <- onnx_session(fixture("int_map_input.onnx"))  # vocabulary 7, 3, 11; Float64 values
  features <- c("11" = 0.1, "7" = 1e300, "3" = -2)
  vocabulary <- c(7, 3, 11)
  expect_identical(predict(int_keys, features), matrix(unname(features[as.character(vocabulary)]), 1))
  expect_identical(predict(int_keys, c("3" = 4, "42" = 5)), matrix(c(0, 4, 0), 1))
  expect_identical(predict(int_keys, c("007" = 4, "-11" = 5, "11" = 6)), matrix(c(4, 0, 6), 1))
})

test_that("sequences and maps that cannot be sent are refused with the position of the fault", {
  skip_without_runtime()
  sequence <- onnx_session(fixture("sequence_length.onnx"))  # Sequence(Float32 [n, 2])
  at <- onnx_session(fixture("sequence_at.onnx"))            # Sequence(Int32, no shape), position
  text_keys <- onnx_session(fixture("map_input.onnx"))
  int_keys <- onnx_session(fixture("int_map_input.onnx"))
  cases <- list(
    list(sequence, list(), "newdata gives an empty list, which says nothing of their type"),
    list(sequence, matrix(1, 2, 2), "Input 'parts' takes a sequence of tensors (Sequence(Float32 [n, 2])); newdata gives double values"),
    list(sequence, list(matrix(1, 1, 2), list(1)), "Element [[2]] of input 'parts' is a list; the elements of a sequence are arrays"),
    list(sequence, list(matrix(1, 1, 2), "a"), "Input 'parts[[2]]' takes Float32 tensors (numbers); newdata gives character values"),
    list(sequence, list(matrix(1, 1, 2), factor("a")), "Input 'parts[[2]]' takes numbers; newdata gives it a factor"),
    list(sequence, list(matrix(1, 1, 2), matrix(1, 2, 3)), "Element [[2]] of input 'parts' has dims [2, 3]; the sequence holds tensors Float32 [n, 2]."),
    list(at, list(parts = list(1:2, matrix(1:4, 2)), position = 0),
         "The tensors of a sequence have one rank, but element [[1]] of input 'parts' has 1 dimension(s) and element [[2]] 2."),
    list(at, list(parts = list(1:2, c(1, NA)), position = 0), "Input 'parts[[2]]' cannot be sent as Int32: element [2] is NA"),
    list(at, list(parts = list(1:2, 2.5), position = 0), "Input 'parts[[2]]' cannot be sent as Int32: element [1] is 2.5"),
    list(text_keys, c(1, 2), "Input 'features' takes a map (Map(String -> Float32)): give a named vector, its names the keys; newdata gives values without names."),
    list(text_keys, stats::setNames(1:2, c("a", NA)), "Element [2] of map input 'features' has no key: its name is NA."),
    list(text_keys, stats::setNames(1:2, c("", "b")), "Element [1] of map input 'features' has no key: its name is empty."),
    list(text_keys, c(a = 1, a = 2), "Map input 'features' has the key 'a' more than once."),
    list(text_keys, c(a = "x"), "Input 'features' takes Float32 tensors (numbers); newdata gives character values"),
    list(text_keys, list(features = matrix(1:4, 2, dimnames = list(NULL, c("a", "b")))), "Input 'features' takes a map"),
    list(int_keys, c("7" = 1, "x" = 2), "Map input 'features' has Int64 keys, but the name of element [2], 'x', is not a plain decimal integer"),
    list(int_keys, c("7.5" = 1), "the name of element [1], '7.5', is not a plain decimal integer"),
    # Only plain decimal integers: other spellings of a number are refused, not read as it.
    list(int_keys, c("7.0" = 1, "7" = 2), "the name of element [1], '7.0', is not a plain decimal integer"),
    list(int_keys, c(" 7" = 1), "the name of element [1], ' 7', is not a plain decimal integer"),
    list(int_keys, c("3" = 1, "0x10" = 1), "the name of element [2], '0x10', is not a plain decimal integer"),
    list(int_keys, c("1e1" = 1), "'1e1', is not a plain decimal integer"),
    list(int_keys, c("+7" = 1), "'+7', is not a plain decimal integer"),
    list(int_keys, c("9007199254740993" = 1), "'9007199254740993', is not a plain decimal integer (digits, a leading minus for a negative one, below 2^53 in magnitude)."),
    # Duplicates are found among the numbers.
    list(int_keys, c("07" = 1, "3" = 5, "7" = 2), "Map input 'features' has the Int64 key 7 more than once: the names of elements [1] and [3], '07' and '7'."),
    list(int_keys, c("0" = 1, "-0" = 2), "has the Int64 key 0 more than once")
  )
  for (case in cases) {
    error <- error_of(predict(case[[1]], case[[2]]))
    expect_s3_class(error, "mivela_input_validation_error")
    expect_match(conditionMessage(error), case[[3]], fixed = TRUE, info = case[[3]])
  }
})

test_that("a sequence is never split into chunks, and a fixed-batch rule never applies to it", {
  skip_without_runtime()
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  at <- onnx_session(fixture("sequence_at.onnx"))
  error <- error_of(predict(at, list(parts = list(1:3), position = 0), chunk_size = 1))
  expect_s3_class(error, "mivela_input_validation_error")
  expect_match(conditionMessage(error), "every input of this model has a fixed first dimension or none", fixed = TRUE)
})
