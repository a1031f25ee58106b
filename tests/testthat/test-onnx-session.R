# onnx_session(): a session with the runtime's options, from a file or from bytes.

iris_model <- function() system.file("extdata", "iris_logreg.onnx", package = "mivela")
settings_of <- function(session) mivela:::call_native(.Call(mivela:::mivela_session_settings, session))

test_that("a bad option is a classed error naming it and what it accepts, before the model is read", {
  # Thread counts beyond 4 x the machine's cores only slow a run down, or hang the runtime.
  limit <- mivela:::call_native(.Call(mivela:::mivela_thread_limit))
  expect_identical(limit, 4L * parallel::detectCores())
  cases <- list(
    list(list(threads = 0), sprintf('Option threads must be "auto", NULL or a whole number from 1 to %d (4 x this machine\'s', limit)),
    list(list(threads = limit + 1), sprintf("from 1 to %d", limit)),
    list(list(inter_op_threads = 1e5), sprintf("Option inter_op_threads must be NULL or a whole number from 1 to %d", limit)),
    list(list(threads = 1.5), "Option threads must be"),
    list(list(threads = NA), "Option threads must be"),
    list(list(threads = c(1, 2)), "Option threads must be"),
    list(list(threads = "2"), "Option threads must be"),
    list(list(threads = Inf), "Option threads must be"),
    list(list(threads = 2^31), "Option threads must be"),
    list(list(optimization = "fast"), 'Option optimization must be one of "all", "extended", "basic", "none"'),
    list(list(optimization = NA_character_), "Option optimization must be one of"),
    list(list(optimization = c("all", "basic")), "Option optimization must be one of"),
    list(list(arena = NA), "Option arena must be TRUE or FALSE"),
    list(list(arena = "yes"), "Option arena must be TRUE or FALSE"),
    list(list(memory_pattern = 1), "Option memory_pattern must be TRUE or FALSE"),
    list(list(inter_op_threads = -1), "Option inter_op_threads must be NULL or a whole number from 1"),
    list(list(execution_mode = "async"), 'Option execution_mode must be one of "sequential", "parallel"'),
    list(list(dimensions = c(1)), "Option dimensions must be NULL or a named numeric vector"),
    list(list(dimensions = c(batch = 0)), "Option dimensions must be"),
    list(list(dimensions = c(batch = 1, batch = 2)), "Option dimensions must be"),
    list(list(dimensions = list(batch = 1)), "Option dimensions must be"),
    list(list(dimensions = c(batch = NA)), "Option dimensions must be"),
    list(list(keep_bytes = NULL), "Option keep_bytes must be TRUE or FALSE"),
    list(list(threds = 2), "onnx_session() has no option 'threds'; its options are 'threads', 'optimization'"),
    list(list(threads = 1, optimization = "all", arena = TRUE, 5), "has no option '(unnamed)'")
  )
  for (case in cases) {
    # A path that does not exist: the option is refused before anything looks at it.
    error <- error_of(do.call(onnx_session, c(list("no such model.onnx"), case[[1]])))
    label <- deparse(case[[1]])
    expect_s3_class(error, "mivela_option_error")
    expect_s3_class(error, "mivela_error")
    expect_true(grepl(case[[2]], conditionMessage(error), fixed = TRUE), label = label)
  }
  expect_s3_class(error_of(onnx_session(as.raw(1:3), keep_bytes = FALSE)), "mivela_option_error")
})

test_that("the session has the options it was given, and the runtime's defaults otherwise", {
  skip_without_runtime()
  # Threads chosen for the machine: with its cores idle, all this process may use.
  withr::local_options(mivela.busy_probe = function(cores) 0)
  allowed <- min(mivela:::default_threads(), mivela:::call_native(.Call(mivela:::mivela_machine_load))$allowed)
  defaults <- settings_of(onnx_session(iris_model()))
  expect_identical(defaults[c("threads", "threads_by_default", "optimization", "arena", "memory_pattern",
                              "inter_op_threads", "execution_mode")],
                   list(threads = allowed, threads_by_default = TRUE, optimization = "all",
                        arena = TRUE, memory_pattern = TRUE, inter_op_threads = NA_integer_,
                        execution_mode = "sequential"))
  chosen <- settings_of(onnx_session(iris_model(), threads = 3, optimization = "extended", arena = FALSE,
                                     memory_pattern = FALSE, inter_op_threads = 2, execution_mode = "parallel",
                                     dimensions = c(batch = 5)))
  expect_identical(chosen[1:8], list(threads = 3L, threads_by_default = FALSE, optimization = "extended", arena = FALSE,
                                memory_pattern = FALSE, inter_op_threads = 2L, execution_mode = "parallel",
                                dimensions = c(batch = 5)))
  # from_path sessions have the fixed settings, which are not options.
  expect_null(settings_of(shipped_session("iris_logreg")))
})

test_that("a dimension the model's inputs do not have is refused, listing those they have", {
  skip_without_runtime()
  for (keep_bytes in c(TRUE, FALSE)) {
    error <- error_of(onnx_session(fixture("add_mul.onnx"), dimensions = c(nbatch = 2, batch = 2), keep_bytes = keep_bytes))
    expect_s3_class(error, "mivela_option_error")
    expect_match(conditionMessage(error), "Option dimensions names 'nbatch', which the model's inputs do not have; its symbolic dimensions are 'batch'", fixed = TRUE)
  }
  error <- error_of(onnx_session(fixture("fixed_1x3.onnx"), dimensions = c(batch = 1)))
  expect_match(conditionMessage(error), "they have no symbolic dimensions", fixed = TRUE)
  expect_identical(settings_of(onnx_session(fixture("add_mul.onnx"), dimensions = c(batch = 2)))$dimensions, c(batch = 2))
})

test_that("every option gives the same scores as RSession$from_path()", {
  skip_without_runtime()
  X <- as.matrix(iris[c(1, 51, 101, 2), 1:4])
  expected <- predict(shipped_session("iris_logreg"), X)
  variants <- list(list(), list(threads = 1), list(optimization = "none"), list(optimization = "basic"),
                   list(optimization = "extended"), list(arena = FALSE, memory_pattern = FALSE),
                   list(execution_mode = "parallel", inter_op_threads = 2), list(dimensions = c(batch = 4)),
                   list(keep_bytes = FALSE))
  for (options in variants) {
    session <- do.call(onnx_session, c(list(iris_model()), options))
    scores <- predict(session, X)
    expect_equal(unname(scores), unname(expected), tolerance = 1e-6, label = deparse(options))
  }
})

test_that("the session works with everything that takes a session, and prints its options", {
  skip_without_runtime()
  session <- onnx_session(fixture("add_mul.onnx"), threads = 1, optimization = "basic", arena = FALSE,
                          dimensions = c(batch = 2), spinning = FALSE)
  expect_s3_class(session, c("onnx_session", "RSession"), exact = TRUE)
  a <- matrix(1:6, 2)
  b <- matrix(6:1, 2)
  expect_identical(predict(session, list(a = a, b = b))$sum, a + b + 0)
  expect_identical(session$run(list(a = a, b = b))$product, as.vector(a * b) + 0)  # storage order, as run() reads
  expect_identical(names(model_inputs(session)), c("a", "b"))
  expect_identical(names(model_outputs(session)), c("sum", "product"))
  # The fixed size of `batch` is what the runtime now reports.
  expect_identical(session$get_input_info()[[1]]$get_data_type(),
                   'Tensor { ty: Float32, shape: [2, 3], dimension_symbols: SymbolicDimensions(["", ""]) }')
  expect_identical(session$get_providers(), "CPU")
  expect_identical(format(session)[1:3], c(
    paste("<onnx_session>", normalizePath(fixture("add_mul.onnx"))),
    paste("  options: threads 1, optimization basic, arena off, memory pattern on, execution sequential, dimensions batch = 2,",
          "providers CPU, spinning off"),
    "  travels with: its bytes"))
  expect_match(format(onnx_session(fixture("add_mul.onnx")))[[2]], "threads [0-9]+ \\(chosen: [0-9]+ cores for this process, ")
  expect_output(expect_identical(print(session), session), "<onnx_session>")
  expect_output(str(session), "RSession add_mul.onnx; inputs a, b; outputs sum, product")
  # summary() shows them too; a session of from_path() has none to show.
  expect_identical(format(summary(session))[1:3], c(
    paste("<RSession summary>", normalizePath(fixture("add_mul.onnx"))), "providers: CPU",
    paste("options: threads 1, optimization basic, arena off, memory pattern on, execution sequential,",
          "dimensions batch = 2, providers CPU, spinning off")))
  expect_false(any(startsWith(format(summary(fixture_session("add_mul"))), "options:")))
})

test_that("a model comes as bytes as well as from a file, and bytes that are not a model are refused", {
  skip_without_runtime()
  bytes <- readBin(iris_model(), "raw", file.size(iris_model()))
  session <- onnx_session(bytes)
  expect_equal(predict(session, as.matrix(iris[1:3, 1:4])), iris_probabilities(as.matrix(iris[1:3, 1:4])),
               tolerance = 1e-5, ignore_attr = TRUE)
  hash <- substr(digest::digest(bytes, algo = "sha256", serialize = FALSE), 1, 12)
  expect_identical(format(session)[[1]], sprintf("<onnx_session> 419 bytes of model (SHA-256 %s)", hash))
  expect_identical(session$get_model_path(), sprintf("419 bytes of model (SHA-256 %s)", hash))
  expect_identical(mivela:::call_native(.Call(mivela:::mivela_session_file, session)), NA_character_)
  refused <- list(
    list(as.raw(c(1, 2, 3)), "Failed to load model from 3 bytes of model"),
    list(raw(), "Failed to load model from 0 bytes of model"),
    list(bytes[1:200], "Failed to load model from 200 bytes of model"),
    list(readBin(fixture("not_a_model.onnx"), "raw", 100), "Failed to load model from 26 bytes of model")
  )
  for (case in refused) {
    error <- error_of(onnx_session(case[[1]]))
    expect_s3_class(error, "mivela_model_load_error")
    expect_match(conditionMessage(error), case[[2]], fixed = TRUE)
  }
  for (path in c("missing.onnx", tempdir(), NA_character_)) {
    expect_s3_class(error_of(onnx_session(path)), "mivela_error")
  }
  expect_s3_class(error_of(onnx_session(1)), "mivela_input_validation_error")
})

test_that("a relative path is the file it named when the session was made, whatever the folder later", {
  skip_without_runtime()
  folders <- replicate(2, empty_dir())
  for (folder in folders) file.copy(iris_model(), file.path(folder, "model.onnx"))
  # The second folder's model scores differently.
  file.copy(system.file("extdata", "linear.onnx", package = "mivela"), file.path(folders[[2]], "model.onnx"),
            overwrite = TRUE)
  old <- setwd(folders[[1]])
  on.exit(setwd(old))
  kept <- onnx_session("model.onnx", keep_bytes = FALSE)
  fixed <- RSession$from_path("model.onnx")
  setwd(folders[[2]])
  expected <- file.path(folders[[1]], "model.onnx")
  expect_identical(kept$get_model_path(), expected)
  expect_identical(mivela:::call_native(.Call(mivela:::mivela_session_file, fixed)), expected)
  expect_identical(fixed$get_model_path(), "model.onnx")  # as it was given
  # Printed and summarised, both show the file they loaded.
  for (session in list(kept, fixed)) {
    expect_identical(format(session)[[1]], paste(if (identical(session, kept)) "<onnx_session>" else "<RSession>", expected))
    expect_identical(format(summary(session))[[1]], paste("<RSession summary>", expected))
  }
  copy <- unserialize(serialize(kept, NULL))
  expect_identical(names(model_inputs(copy)), "X")  # rebuilt from the first folder's file
})
