# Printing sessions, descriptions and lists of them; str(); tab completion; handles that are
# empty or of another kind.

test_that("a session prints its path, providers, and each tensor with type and dimensions", {
  skip_without_runtime()
  session <- fixture_session("add_mul")
  takes <- "; takes numbers (double, integer, logical)"
  expected <- c(paste("<RSession>", normalizePath(fixture("add_mul.onnx"))), "  providers: CPU",
                "  inputs:", paste0("    a: Float32 [batch, 3]", takes), paste0("    b: Float32 [batch, 3]", takes),
                "  outputs:", "    sum: Float32 [batch, 3]", "    product: Float32 [batch, 3]")
  expect_identical(format(session), expected)
  expect_output(expect_invisible(print(session)), paste(expected, collapse = "\n"), fixed = TRUE)
  cases <- list(
    list("no_inputs", c("  inputs: none", "    c: Float32 [2]")),
    list("rank0", "    total: Float32 []"),
    list("map_output", c(paste0("    x: Float32 [1, 3]", takes), "    probs: Sequence(Map(Int64 -> Float32))")),
    list("escaped_dims", paste0('    x: Float32 ["ba\\"tch", "back\\\\slash", "tab\\there", \u00fcn\u00ef, 2]', takes)),
    list("typed_compute", c("    i64: Int64 [n_i64]; takes whole numbers (integer, double, logical, raw, integer64)",
                            "    flag: Bool [n_flag]; takes logical values", "    text: String [n_text]; takes text (character, factor)")),
    list("map_input", "    features: Map(String -> Float32); takes a named vector of numbers (double, integer, logical), its names the keys (text)"),
    list("sequence_input", "    parts: Sequence(Float32 [n]); takes a list of arrays of numbers (double, integer, logical)"),
    list("sequence_of_maps_input", "    records: Sequence(Map(String -> Float32)); takes nothing mivela can send")
  )
  for (case in cases) {
    lines <- format(fixture_session(case[[1]]))
    for (line in case[[2]]) expect_true(line %in% lines, info = paste(case[[1]], line))
  }
})

test_that("descriptions and lists of them print one line per tensor", {
  skip_without_runtime()
  session <- shipped_session("iris_logreg")
  inputs <- model_inputs(session)
  outputs <- model_outputs(session)
  expect_s3_class(inputs, "mivela_tensor_list")
  expect_identical(names(outputs), "probabilities")
  expect_identical(format(inputs), c("1 model inputs:", "  X: Float32 [batch, 4]; takes numbers (double, integer, logical)"))
  expect_output(expect_invisible(print(outputs)), "1 model outputs:\n  probabilities: Float32 [batch, 3]", fixed = TRUE)
  expect_identical(format(inputs$X), "<TensorInfo> X: Float32 [batch, 4]")
  # The native lists stay plain lists; their elements print as descriptions.
  expect_identical(class(session$get_input_info()), "list")
  expect_output(print(session$get_input_info()), "[[1]]\n<TensorInfo> X: Float32 [batch, 4]", fixed = TRUE)
  # A description made in R shows what it was made with.
  expect_identical(format(TensorInfo$new("x", c(1L, NA, -5L), "Float32")), "<TensorInfo> x: Float32 [1, NA, -5]")
  expect_identical(format(model_inputs(fixture_session("no_inputs"))), "0 model inputs")
})

test_that("str() and tab completion describe handles without showing a pointer", {
  skip_without_runtime()
  session <- shipped_session("iris_logreg")
  expect_identical(capture.output(str(session)), " RSession iris_logreg.onnx; inputs X; outputs probabilities")
  expect_identical(capture.output(str(list(model = session, input = model_inputs(session)$X))),
                   c("List of 2", " $ model: RSession iris_logreg.onnx; inputs X; outputs probabilities",
                     " $ input: TensorInfo X: Float32 [batch, 4]"))
  expect_identical(utils::.DollarNames(session, ""),
                   c("get_input_info", "get_model_path", "get_output_info", "get_providers", "run"))
  expect_identical(utils::.DollarNames(session, "^get_o"), "get_output_info")
  expect_identical(utils::.DollarNames(model_inputs(session)$X, ""), c("get_data_type", "get_name", "get_shape"))
})

test_that("handles that are empty, foreign or of another kind print what they are", {
  skip_without_runtime()
  empty_session <- unserialize(serialize(shipped_session("linear"), NULL))
  empty_info <- unserialize(serialize(TensorInfo$new("x", 1L, "Float32"), NULL))
  # Reclassing a handle changes the handle itself (external pointers are never copied): use fresh ones.
  info_as_session <- structure(TensorInfo$new("x", 2L, "Float32"), class = "RSession")
  session_as_info <- structure(shipped_session("linear"), class = "TensorInfo")
  foreign <- structure(getNativeSymbolInfo("wrap__TensorInfo__new", "mivela")$address, class = "RSession")
  cases <- list(
    list(empty_session, "<RSession> not usable in this R process: it was saved and restored, or sent from another process. Load the model again with RSession$from_path()."),
    list(empty_info, "<TensorInfo> not usable in this R process: it was saved and restored, or sent from another process."),
    list(info_as_session, "<RSession> not usable as an RSession: it holds a TensorInfo (x: Float32 [2])."),
    list(session_as_info, paste0("<TensorInfo> not usable as a TensorInfo: it holds an RSession (",
                                 system.file("extdata", "linear.onnx", package = "mivela"), ").")),
    list(foreign, "<RSession> not usable: an external pointer that mivela did not make."),
    list(structure(list(), class = "RSession"), "<RSession> not usable: not a mivela handle but a list."),
    list(structure("x", class = "TensorInfo"), "<TensorInfo> not usable: not a mivela handle but a character.")
  )
  for (case in cases) {
    expect_identical(format(case[[1]]), case[[2]])
    expect_output(print(case[[1]]), case[[2]], fixed = TRUE)
    expect_output(str(case[[1]]), sub("^<(\\w+)> ", " \\1 ", case[[2]]), fixed = TRUE)
  }
})

test_that("a session saved to a file and read in another R process prints as empty", {
  skip_without_runtime()
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(shipped_session("linear"), file)
  # S3 printing needs the package loaded, as in any session that works with sessions.
  printed <- in_child(function(file) {
    loadNamespace("mivela")
    utils::capture.output(print(readRDS(file)))
  }, list(file = file))
  expect_match(printed, "^<RSession> not usable in this R process")
})
