# predict() with inputs and outputs of every tensor element type: values chosen so that a wrong
# conversion shows (2^40 + 1 through a float, -1 read unsigned, 2^31 + 1 through 32 bits, a
# half-precision tie), checked against numbers worked out in R.

test_that("every element type goes in and comes back as the R type it stands for, with R's indexing", {
  skip_without_runtime()
  session <- fixture_session("typed_identity")
  cases <- list(
    list("f64", matrix(c(2^40 + 1, -0.5, 1e-300, 3, NA, -Inf), 2), matrix(c(2^40 + 1, -0.5, 1e-300, 3, NA, -Inf), 2)),
    # Float16: 1/3 to the nearest multiple of 2^-12; 65520 is the tie above the largest (65504), so Inf.
    list("f16", c(1 / 3, 65504, 65520, 2^-24, -2, NA), c(round(2^12 / 3) / 2^12, 65504, Inf, 2^-24, -2, NaN)),
    # Bfloat16: 1/3 to the nearest multiple of 2^-9; just above a tie rounds up (through float it would not).
    list("bf16", c(1 / 3, 1 + 2^-8 + 2^-30, -3), c(round(2^9 / 3) / 2^9, 1 + 2^-7, -3)),
    list("i8", c(-1L, 127L, -128L), c(-1L, 127L, -128L)),
    list("i16", c(-32768, 32767, TRUE), c(-32768L, 32767L, 1L)),
    list("i32", c(.Machine$integer.max, -.Machine$integer.max), c(.Machine$integer.max, -.Machine$integer.max)),
    list("i64", matrix(c(2^31 + 1, -2^31 - 1, 2^40 + 1, 2^53, 0, -1), 2), matrix(c(2^31 + 1, -2^31 - 1, 2^40 + 1, 2^53, 0, -1), 2)),
    list("u8", as.raw(c(0, 200, 255)), c(0L, 200L, 255L)),
    list("u16", c(0L, 65535L), c(0L, 65535L)),
    list("u32", c(0, 2^32 - 1), c(0, 2^32 - 1)),
    list("u64", c(0, 2^53, factor("a")), c(0, 2^53, 1)),
    list("flag", matrix(c(TRUE, FALSE, FALSE, TRUE, TRUE, TRUE), 2), matrix(c(TRUE, FALSE, FALSE, TRUE, TRUE, TRUE), 2)),
    list("text", matrix(c("a", "\u00e9t\u00e9", "", "NA", "x y", "z"), 2), matrix(c("a", "\u00e9t\u00e9", "", "NA", "x y", "z"), 2))
  )
  for (case in cases) {
    inputs <- do.call(identity_inputs, setNames(list(case[[2]]), case[[1]]))
    output <- paste0(case[[1]], "_out")
    # 65520 becomes Inf in Float16 with a warning, which test-predict-values.R tests.
    score <- function(...) suppressWarnings(predict(session, inputs, outputs = output, ...), classes = "mivela_conversion_warning")
    expect_identical(score(), case[[3]], info = case[[1]])
    # The storage reading: the same values come back in the same storage, with the same dims.
    expect_identical(score(layout = "storage"), case[[3]], info = case[[1]])
  }
})

test_that("values the model computes from each type are the ones R computes", {
  skip_without_runtime()
  session <- fixture_session("typed_compute")
  inputs <- list(i64 = c(2^31 - 1, -2^31, 2^53 - 1), f64 = c(2^40 + 1, 1e-300), flag = c(TRUE, FALSE),
                 u8 = c(255L, 128L, 1L), i32 = c(16777217L, -1L), f16 = c(0.1, 65504), text = c("a", "z\u00e9", "q"))
  f16 <- round(0.1 * 2^14) / 2^14  # 0.1 to the nearest multiple of 2^-14
  expected <- list(
    i64_plus_one = inputs$i64 + 1,
    f64_half = inputs$f64 / 2,
    flag_not = !inputs$flag,
    u8_as_int8 = (inputs$u8 + 128L) %% 256L - 128L,   # the same bits read as signed
    i32_as_float = c(16777216, -1),                    # 2^24 + 1 has no float; it rounds to even
    f16_as_float = c(f16, 65504),
    f16_doubled = c(2 * f16, Inf),
    text_upper = c("A", "Z\u00c9", "?")
  )
  expect_identical(predict(session, inputs), expected)
})

test_that("a value the input's type cannot hold is refused before anything runs, with its position and value", {
  skip_without_runtime()
  compute <- fixture_session("typed_compute")
  good <- list(i64 = 1, f64 = 1, flag = TRUE, u8 = 1L, i32 = 1L, f16 = 1, text = "a")
  cases <- list(
    list(compute, list(i64 = c(1, 2.5)), "Input 'i64' cannot be sent as Int64: element [2] is 2.5, not a whole number"),
    list(compute, list(i64 = c(1L, NA)), "Input 'i64' cannot be sent as Int64: element [2] is NA, and tensors of this type have no NA"),
    list(compute, list(i64 = c(NaN, 1)), "element [1] is NaN, and tensors of this type have no NA"),
    list(compute, list(i64 = 2^63), "element [1] is 9223372036854775808, outside the range -9223372036854775808 to 9223372036854775807"),
    list(compute, list(u8 = c(1L, 256L)), "Input 'u8' cannot be sent as Uint8: element [2] is 256, outside the range 0 to 255"),
    list(compute, list(u8 = -1), "element [1] is -1, outside the range 0 to 255"),
    list(compute, list(u8 = c(1, 1e300)), "element [2] is 1e+300, outside the range 0 to 255"),
    list(compute, list(i32 = c(1, 2^31)), "Input 'i32' cannot be sent as Int32: element [2] is 2147483648, outside the range -2147483648 to 2147483647"),
    list(compute, list(i32 = c(FALSE, NA)), "element [2] is NA, and tensors of this type have no NA"),
    list(compute, list(flag = c(TRUE, NA, FALSE)), "Input 'flag' cannot be sent as Bool: element [2] is NA"),
    list(compute, list(text = c("a", NA)), "Input 'text' cannot be sent as String: element [2] is NA; give na_string"),
    list(fixture_session("typed_identity"), identity_inputs(i64 = matrix(c(1, 2, 3, 4, 5, 6.5), 2)),
         "Input 'i64' cannot be sent as Int64: element [2, 3] is 6.5, not a whole number"),
    list(fixture_session("typed_identity"), identity_inputs(i8 = c(0L, -129L)), "element [2] is -129, outside the range -128 to 127"),
    list(fixture_session("typed_identity"), identity_inputs(text = matrix(c("a", "b", NA, "c", "d", "e"), 2)),
         "Input 'text' cannot be sent as String: element [1, 2] is NA")
  )
  for (case in cases) {
    inputs <- if (identical(case[[1]], compute)) modifyList(good, case[[2]]) else case[[2]]
    error <- error_of(predict(case[[1]], inputs))
    expect_s3_class(error, c("mivela_input_validation_error", "mivela_error"))
    expect_match(conditionMessage(error), case[[3]], fixed = TRUE)
  }
  # Whether an R value can stand for the type at all is checked first, with the input's name.
  error <- error_of(predict(compute, modifyList(good, list(flag = 1))))
  expect_match(conditionMessage(error), "Input 'flag' takes Bool tensors (logical values); newdata gives double values.", fixed = TRUE)
  expect_match(conditionMessage(error_of(predict(compute, modifyList(good, list(f64 = as.raw(1)))))),
               "Input 'f64' takes Float64 tensors (numbers); newdata gives raw values.", fixed = TRUE)
  # NA text becomes the text asked for.
  expect_identical(predict(compute, modifyList(good, list(text = c("a", NA))), outputs = "text_upper", na_string = "z\u00e9"),
                   c("A", "Z\u00c9"))
  expect_s3_class(error_of(predict(compute, good, na_string = NA_character_)), "mivela_input_validation_error")
})

test_that("64-bit integers come back as doubles up to 2^53, and whole as integer64 when asked for", {
  skip_without_runtime()
  session <- fixture_session("typed_compute")
  inputs <- list(i64 = 2^53, f64 = 1, flag = TRUE, u8 = 1L, i32 = 1L, f16 = 1, text = "a")
  error <- error_of(predict(session, inputs, outputs = "i64_plus_one"))
  expect_s3_class(error, c("mivela_data_conversion_error", "mivela_error"))
  expect_match(conditionMessage(error), "Output 'i64_plus_one' element [1] is 9007199254740993, beyond 2^53", fixed = TRUE)

  skip_if_not_installed("bit64")
  big <- bit64::as.integer64(c("9007199254740993", "-9223372036854775807", "0"))
  inputs$i64 <- big
  plus_one <- predict(session, inputs, outputs = "i64_plus_one", integer64 = TRUE)
  expect_s3_class(plus_one, "integer64")
  expect_identical(as.character(plus_one), c("9007199254740994", "-9223372036854775806", "1"))
  # An integer64 NA is refused like any other NA.
  inputs$i64 <- bit64::as.integer64(c(1, NA))
  expect_match(conditionMessage(error_of(predict(session, inputs))), "element [2] is NA", fixed = TRUE)
  expect_s3_class(error_of(predict(session, inputs, integer64 = NA)), "mivela_input_validation_error")
})

test_that("factors, dates and times are refused for numeric inputs in every path, with the conversion to write", {
  skip_without_runtime()
  compute <- fixture_session("typed_compute")
  good <- list(i64 = 1, f64 = 1, flag = TRUE, u8 = 1L, i32 = 1L, f16 = 1, text = "a")
  linear <- shipped_session("linear")      # x Float32 [batch, 3]
  identity <- fixture_session("identity")  # x Float32 [n]
  columns <- fixture_session("tabular_columns")
  ages <- factor(c("25", "40"))
  hms <- structure(c(3600, 60), units = "secs", class = c("hms", "difftime"))
  factor_fix <- "Convert it to the numbers you mean: as.numeric(as.character(x)) for the values the labels spell, or as.integer(x) for the level codes."
  cases <- list(
    # A single value.
    list(identity, ages, "Input 'x' takes numbers; newdata gives it a factor, whose numbers are its level codes"),
    list(identity, ages, factor_fix),
    list(identity, ordered(c("b", "a")), "newdata gives it a factor, whose numbers"),
    list(identity, Sys.Date(), "Input 'x' takes numbers; newdata gives it a Date, whose numbers are days since 1970-01-01. Convert it to the numbers you mean: as.numeric(x)"),
    list(identity, Sys.time(), "newdata gives it a date-time (POSIXct), whose numbers are seconds since 1970-01-01 UTC"),
    list(identity, as.POSIXlt(Sys.time()), "newdata gives it a date-time (POSIXlt), whose numbers are fields of a list. Convert it to the numbers you mean: as.numeric(as.POSIXct(x))"),
    list(identity, as.difftime(c(1, 2), units = "hours"), 'as.numeric(x, units = "secs") for seconds'),
    list(identity, hms, "newdata gives it a time of day (hms), whose numbers are seconds"),
    # A list, to whole-number and logical inputs.
    list(compute, modifyList(good, list(i64 = ages)), "Input 'i64' takes whole numbers; newdata gives it a factor"),
    list(compute, modifyList(good, list(u8 = as.Date("2024-01-01"))), "Input 'u8' takes whole numbers; newdata gives it a Date"),
    list(compute, modifyList(good, list(flag = factor(c("TRUE", "FALSE")))), "Input 'flag' takes logical values; newdata gives it a factor"),
    # Data frame columns: by name, and as data.matrix() takes them.
    list(columns, data.frame(sepal_length = ages, sepal_width = 1, species = "setosa"),
         "Input 'sepal_length' takes numbers; newdata gives it a factor (column 'sepal_length' of newdata)"),
    list(linear, data.frame(a = 1:2, age = ages, c = 1), "Input 'x' takes numbers; newdata gives it a factor (column 'age' of newdata)"),
    list(linear, data.frame(a = 1, day = Sys.Date(), c = 1), "newdata gives it a Date (column 'day' of newdata)")
  )
  for (case in cases) {
    error <- error_of(predict(case[[1]], case[[2]]))
    expect_s3_class(error, c("mivela_input_validation_error", "mivela_error"))
    expect_match(conditionMessage(error), case[[3]], fixed = TRUE)
  }
  # Factors stay text for text inputs, and run() keeps its own conversion (the codes).
  expect_identical(predict(fixture_session("string_input"), factor(c("b", "a"))), c(2, 1))
  expect_identical(identity$run(list(x = ages))$y, c(1, 2))
})

test_that("an integer64 column is scored as its numbers, as a column and as data.matrix() takes it", {
  skip_without_runtime()
  skip_if_not_installed("bit64")
  linear <- shipped_session("linear")  # y[, 1] = x1 + x3 + 0.5, y[, 2] = x2 + x3 - 0.5
  expected <- predict(linear, cbind(1:2, 1, 1))
  expect_identical(predict(linear, data.frame(a = bit64::as.integer64(1:2), b = 1, c = 1)), expected)
  ones <- bit64::as.integer64(c(1, 1))
  expect_identical(predict(linear, data.frame(a = bit64::as.integer64(1:2), b = ones, c = ones)), expected)
  # Exactly, where every column is integer64: 2^53 + 1 and the Int64 input it goes to.
  big <- bit64::as.integer64("9007199254740993")
  compute <- fixture_session("typed_compute")
  expect_identical(predict(compute, list(i64 = big, f64 = 1, flag = TRUE, u8 = 1L, i32 = 1L, f16 = 1, text = "a"),
                           outputs = "i64_plus_one", integer64 = TRUE),
                   bit64::as.integer64("9007199254740994"))
  error <- error_of(predict(linear, data.frame(a = big, b = 1, c = 1)))
  expect_s3_class(error, "mivela_input_validation_error")
  expect_match(conditionMessage(error), "Column 'a' of newdata (integer64) holds values of 2^53 or beyond", fixed = TRUE)
  # The column path already converts it.
  expect_identical(predict(fixture_session("tabular_columns"),
                           data.frame(sepal_length = bit64::as.integer64(2), sepal_width = 1, species = "x")),
                   matrix(12, 1, 1))
})
