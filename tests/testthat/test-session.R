# Loading models and asking a session about them.

describe_all <- function(infos) {
  lapply(infos, function(info) {
    list(name = info$get_name(), shape = info$get_shape(), data_type = info$get_data_type())
  })
}

described <- function(...) {
  entries <- list(...)
  lapply(names(entries), function(name) list(name = name, shape = -1L, data_type = entries[[name]]))
}

in_dir <- function(dir, code) {
  old <- setwd(dir)
  on.exit(setwd(old))
  force(code)
}

batch_by_3 <- 'Tensor { ty: Float32, shape: [-1, 3], dimension_symbols: SymbolicDimensions(["batch", ""]) }'
float_n <- 'Tensor { ty: Float32, shape: [-1], dimension_symbols: SymbolicDimensions(["n"]) }'
escaped <- sprintf(
  r"(Tensor { ty: Float32, shape: [-1, -1, -1, -1, 2], dimension_symbols: SymbolicDimensions(["ba\"tch", "back\\slash", "tab\there", "%s", ""]) })",
  "\u00fcn\u00ef"
)

model_descriptions <- list(
  add_mul.onnx = list(
    inputs = described(a = batch_by_3, b = batch_by_3),
    outputs = described(sum = batch_by_3, product = batch_by_3)
  ),
  fixed_1x3.onnx = list(
    inputs = described(x = 'Tensor { ty: Float32, shape: [1, 3], dimension_symbols: SymbolicDimensions(["", ""]) }'),
    outputs = described(y = 'Tensor { ty: Float32, shape: [1, 3], dimension_symbols: SymbolicDimensions(["", ""]) }')
  ),
  no_inputs.onnx = list(
    inputs = list(),
    outputs = described(c = 'Tensor { ty: Float32, shape: [2], dimension_symbols: SymbolicDimensions([""]) }')
  ),
  rank0.onnx = list(
    inputs = described(x = float_n),
    outputs = described(total = "Tensor { ty: Float32, shape: [], dimension_symbols: SymbolicDimensions([]) }")
  ),
  sequence_output.onnx = list(
    inputs = described(x = float_n),
    outputs = described(y = float_n, parts = paste0("Sequence(", float_n, ")"))
  ),
  map_output.onnx = list(
    inputs = described(x = 'Tensor { ty: Float32, shape: [1, 3], dimension_symbols: SymbolicDimensions(["", ""]) }'),
    outputs = described(probs = "Sequence(Map { key: Int64, value: Float32 })")
  ),
  optional_output.onnx = list(
    inputs = described(x = float_n),
    outputs = described(y = float_n, maybe = paste0("Optional(", float_n, ")"))
  ),
  escaped_dims.onnx = list(
    inputs = described(x = escaped),
    outputs = described(y = escaped)
  ),
  many_types.onnx = list(
    inputs = described(
      i64 = 'Tensor { ty: Int64, shape: [-1], dimension_symbols: SymbolicDimensions(["n"]) }',
      f64 = 'Tensor { ty: Float64, shape: [-1], dimension_symbols: SymbolicDimensions(["n"]) }',
      flag = 'Tensor { ty: Bool, shape: [-1], dimension_symbols: SymbolicDimensions(["n"]) }',
      u8 = 'Tensor { ty: Uint8, shape: [-1], dimension_symbols: SymbolicDimensions(["n"]) }',
      h = 'Tensor { ty: Float16, shape: [-1], dimension_symbols: SymbolicDimensions(["n"]) }',
      x = float_n
    ),
    outputs = described(y = float_n)
  )
)

test_that("sessions describe every input and output in model order with its full type", {
  skip_without_runtime()
  for (model in names(model_descriptions)) {
    session <- RSession$from_path(fixture(model))
    expected <- model_descriptions[[model]]
    inputs <- session$get_input_info()
    outputs <- session$get_output_info()
    expect_identical(describe_all(inputs), expected$inputs, label = paste(model, "inputs"))
    expect_identical(describe_all(outputs), expected$outputs, label = paste(model, "outputs"))
    expect_null(names(inputs))
    expect_true(all(vapply(c(inputs, outputs), inherits, logical(1), "TensorInfo")))
  }
})

test_that("repeated queries give fresh handles with the same descriptions", {
  skip_without_runtime()
  session <- RSession$from_path(fixture("add_mul.onnx"))
  first <- session$get_output_info()
  second <- session$get_output_info()
  expect_identical(describe_all(second), describe_all(first))
  for (i in seq_along(first)) expect_false(identical(first[[i]], second[[i]]))

  empty <- RSession$from_path(fixture("no_inputs.onnx"))
  expect_identical(empty$get_input_info(), list())
  expect_identical(empty$get_input_info(), list())
})

test_that("descriptions outlive the session they came from", {
  skip_without_runtime()
  session <- RSession$from_path(fixture("add_mul.onnx"))
  inputs <- session$get_input_info()
  rm(session)
  gc()
  expect_identical(describe_all(inputs), model_descriptions$add_mul.onnx$inputs)
})

test_that("the model path is kept exactly as passed and the provider is the CPU", {
  skip_without_runtime()
  fixtures <- normalizePath(fixture(""))
  in_dir(fixtures, {
    for (path in c("add_mul.onnx", "./add_mul.onnx", "../fixtures//add_mul.onnx", file.path(fixtures, "add_mul.onnx"))) {
      session <- RSession$from_path(path)
      expect_identical(session$get_model_path(), path)
      expect_identical(session$get_providers(), "CPU")
    }
  })
})

test_that("a missing model file is reported with the path as passed", {
  skip_without_runtime()
  cases <- list(
    list(path = "no_such_model.onnx",
         text = session_error("Model load failed: Failed to load model from no_such_model.onnx: File at `no_such_model.onnx` does not exist")),
    list(path = "",
         text = session_error("Model load failed: Failed to load model from : File at `` does not exist")),
    # The frame raises errors with a "%s" format: a percent sign and a letter arrive unchanged.
    list(path = "50%done%s.onnx",
         text = session_error("Model load failed: Failed to load model from 50%done%s.onnx: File at `50%done%s.onnx` does not exist")),
    list(path = "odd\"name\\.onnx",
         text = session_error(r"(Model load failed: Failed to load model from odd\"name\\.onnx: File at `odd\"name\\.onnx` does not exist)"))
  )
  in_dir(tempdir(), {
    for (case in cases) expect_identical(error_text(RSession$from_path(case$path)), case$text)
  })
})

test_that("a FIFO, socket or device is refused before the runtime opens it", {
  skip_without_runtime()
  skip_on_os("windows")
  dir <- tempfile("special")
  dir.create(dir)
  fifo <- file.path(dir, "fifo.onnx")
  expect_identical(system2("mkfifo", fifo), 0L)
  cases <- list(list(fifo, "a FIFO"), list("/dev/null", "a character device"))
  python <- Sys.which("python3")
  if (nzchar(python)) {
    socket <- file.path(dir, "socket.onnx")
    system2(python, c("-c", shQuote("import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])"), socket))
    cases <- c(cases, list(list(socket, "a socket")))
  }
  paths <- vapply(cases, `[[`, "", 1)
  # Opening a FIFO waits for a writer: a regression would hang, so the child has a time limit.
  texts <- in_child(function(paths) {
    vapply(paths, function(path) tryCatch({ mivela::RSession$from_path(path); "" }, error = conditionMessage), "")
  }, list(paths = paths), timeout = 60)
  expected <- vapply(cases, function(case) session_error(sprintf(
    "Model load failed: Failed to load model from %s: File at `%s` is %s, not a regular file", case[[1]], case[[1]],
    case[[2]])), "")
  expect_identical(unname(texts), expected)
  # A folder still goes to the runtime, which gives its own reason.
  folder_text <- error_text(RSession$from_path(dir))
  expect_true(startsWith(folder_text, session_error_start(paste0("Model load failed: Failed to load model from ", dir, ": "))))
  expect_false(grepl("not a regular file", folder_text, fixed = TRUE))
})

test_that("a model path is opened as R's file functions open it, and kept as passed", {
  skip_without_runtime()
  home <- tempfile("home")
  dir.create(home)
  file.copy(fixture("identity.onnx"), home)
  # R reads the home folder once, at start-up: a child started with HOME set uses this one.
  child <- in_child(function() {
    session <- mivela::RSession$from_path("~/identity.onnx")
    list(path = session$get_model_path(), y = session$run(list(x = 2))$y,
         missing = tryCatch(mivela::RSession$from_path("~/none.onnx"), error = conditionMessage))
  }, env = c(HOME = home))
  expect_identical(child, list(path = "~/identity.onnx", y = 2, missing = session_error(
    "Model load failed: Failed to load model from ~/none.onnx: File at `~/none.onnx` does not exist")))

  # The file's name must be one the native encoding can hold.
  skip_if_not(l10n_info()[["UTF-8"]], "not a UTF-8 locale")
  dir <- tempfile("latin1")
  dir.create(dir)
  file.copy(fixture("identity.onnx"), file.path(dir, "caf\u00e9.onnx"))
  path <- iconv(file.path(dir, "caf\u00e9.onnx"), "UTF-8", "latin1")
  expect_identical(Encoding(path), "latin1")
  expect_true(file.exists(path))
  session <- RSession$from_path(path)
  expect_identical(charToRaw(session$get_model_path()), charToRaw(path))
  expect_identical(session$run(list(x = 3))$y, 3)
})

test_that("a file the runtime cannot load is reported with the runtime's reason", {
  skip_without_runtime()
  text <- in_dir(normalizePath(fixture("")), error_text(RSession$from_path("not_a_model.onnx")))
  prefix <- session_error_start("Model load failed: Failed to load model from not_a_model.onnx: ")
  expect_true(startsWith(text, prefix), label = text)
  expect_gt(nchar(text), nchar(prefix) + nchar("\"]."))
})

test_that("methods refuse a handle of the other class", {
  skip_without_runtime()
  session <- RSession$from_path(fixture("identity.onnx"))
  info <- session$get_input_info()[[1]]
  session_method <- getS3method("$", "RSession")
  info_method <- getS3method("$", "TensorInfo")
  expect_identical(error_text(session_method(info, "get_input_info")()), "Incorrect external pointer type mivela::RSession")
  expect_identical(error_text(session_method(info, "get_model_path")()), "Incorrect external pointer type mivela::RSession")
  expect_identical(error_text(info_method(session, "get_name")()), "Incorrect external pointer type mivela::TensorInfo")
})
