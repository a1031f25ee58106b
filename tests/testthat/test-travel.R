# Sessions that travel: an onnx_session() saved, serialized or sent to another process arrives
# empty and is rebuilt on first use from the bytes (or the file) it kept, once per process.

iris_model <- function() system.file("extdata", "iris_logreg.onnx", package = "mivela")
X <- as.matrix(iris[c(1, 51, 101), 1:4])
state_of <- function(session) mivela:::call_native(.Call(mivela:::mivela_session_state, session))

with_plan <- function(strategy, code, ...) {
  old <- future::plan(strategy, ...)
  on.exit(future::plan(old), add = TRUE)
  force(code)
}

# A copy of the model in a folder of its own, deleted by the caller when needed.
model_copy <- function() {
  path <- file.path(empty_dir(), "model.onnx")
  file.copy(iris_model(), path)
  path
}

test_that("a serialized copy is rebuilt in place on first use, by every function that takes a session", {
  skip_without_runtime()
  session <- onnx_session(iris_model(), threads = 1, spinning = FALSE)
  expected <- predict(session, X)
  uses <- list(
    predict = function(s) predict(s, X),
    run = function(s) s$run(list(X = X))$probabilities,
    brackets = function(s) s[["get_model_path"]](),
    inputs = function(s) names(model_inputs(s)),
    outputs = function(s) names(model_outputs(s)),
    metadata = function(s) model_metadata(s)$graph_name,
    summary = function(s) format(summary(s)),
    format = function(s) format(s)
  )
  # The copy names its model by the bytes it was rebuilt from.
  named_by_bytes <- function(value) {
    if (!is.character(value)) return(value)
    gsub(normalizePath(iris_model()), bytes_origin(iris_model()), value, fixed = TRUE)
  }
  for (use in names(uses)) {
    copy <- unserialize(serialize(session, NULL))
    expect_identical(state_of(copy), "restorable", label = use)
    expect_identical(uses[[use]](copy), named_by_bytes(uses[[use]](session)), label = use)
    expect_identical(state_of(copy), "live", label = use)
  }
  # Every reference to the copy sees it rebuilt: it is one object.
  copy <- unserialize(serialize(list(a = session), NULL))$a
  alias <- copy
  expect_identical(predict(copy, X), expected)
  expect_identical(state_of(alias), "live")
  expect_identical(settings_of <- mivela:::call_native(.Call(mivela:::mivela_session_settings, alias))$threads, 1L)
})

test_that("saveRDS() and readRDS() in another process: scored from the kept bytes after the file is gone", {
  skip_without_runtime()
  path <- model_copy()
  saved <- tempfile(fileext = ".rds")
  session <- onnx_session(path)
  saveRDS(session, saved)
  unlink(path)
  seen <- in_child(function(saved, X) {
    library(mivela)
    session <- readRDS(saved)
    list(predicted = predict(session, X), printed = format(session)[[1]])
  }, args = list(saved, X))
  expect_identical(seen$predicted, predict(session, X))
  # Named by its bytes: this process did not read the file the session names.
  expect_identical(seen$printed, paste("<onnx_session>", bytes_origin(iris_model())))
})

test_that("a session that kept only its path says which file it came from when the file is gone", {
  skip_without_runtime()
  path <- model_copy()
  saved <- tempfile(fileext = ".rds")
  saveRDS(onnx_session(path, keep_bytes = FALSE), saved)
  unlink(path)
  seen <- in_child(function(saved) {
    library(mivela)
    session <- readRDS(saved)
    error <- tryCatch(predict(session, matrix(1, 1, 4)), error = identity)
    list(class = class(error), message = conditionMessage(error), printed = format(session))
  }, args = list(saved))
  expect_true("mivela_model_load_error" %in% seen$class)
  expect_identical(seen$message, sprintf("Model load failed: Failed to load model from %s: File at `%s` does not exist",
                                         path, path))
  expect_match(seen$printed[[1]], paste("could not be rebuilt from", path), fixed = TRUE)
})

test_that("without the runtime, a restored session fails with the runtime's own error, and the process goes on", {
  skip_without_runtime()
  saved <- tempfile(fileext = ".rds")
  saveRDS(onnx_session(iris_model()), saved)
  not_found <- paste("ONNX Runtime library not found. Please call install_onnx_runtime() with an explicit",
                     "destdir to download it.")
  cases <- list(
    # Nothing at the place the library is looked for.
    list(env = c(ORT_DYLIB_PATH = NA, R_PACKAGE_DIR = NA, R_LIBS_USER = empty_dir()), message = not_found),
    # A library path that leads nowhere.
    list(env = c(ORT_DYLIB_PATH = file.path(empty_dir(), "libonnxruntime.so")), message = "Failed to load ONNX Runtime dylib")
  )
  for (case in cases) {
    seen <- in_child(function(saved, env) {
      library(mivela)
      unset <- is.na(env)
      Sys.unsetenv(names(env)[unset])
      if (any(!unset)) do.call(Sys.setenv, as.list(env[!unset]))
      session <- readRDS(saved)
      error <- tryCatch(capture.output(predict(session, matrix(1, 1, 4))), error = identity)
      list(message = conditionMessage(error), class = class(error), state = mivela:::call_native(.Call(mivela:::mivela_session_state, session)),
           after = "still running")
    }, args = list(saved, case$env))
    expect_true(startsWith(seen$message, case$message), label = seen$message)
    expect_true("mivela_error" %in% seen$class)
    expect_identical(seen$state, "restorable")
    expect_identical(seen$after, "still running")
  }
})

test_that("a process loads a travelling model once for all its copies, and keeps a few models at most", {
  skip_without_runtime()
  sessions <- list(onnx_session(iris_model()), onnx_session(fixture("add_mul.onnx")),
                   onnx_session(fixture("identity.onnx")), onnx_session(iris_model(), threads = 1))
  seen <- in_child(function(sessions) {
    library(mivela)
    options(mivela.session_cache_size = 2)
    copies <- lapply(1:3, function(i) unserialize(sessions[[1]]))
    for (copy in copies) model_inputs(copy)
    shared <- onnx_session_cache()
    # Two more models (the same file with other options is another model): the first goes.
    for (other in sessions[2:4]) model_inputs(unserialize(other))
    kept <- onnx_session_cache()$model
    released <- onnx_session_cache(release = TRUE)
    list(shared = shared, kept = kept, released = nrow(released), after = nrow(onnx_session_cache()),
         usable = names(model_inputs(copies[[1]])))
  }, args = list(lapply(sessions, serialize, connection = NULL)))
  expect_identical(seen$shared, data.frame(model = bytes_origin(iris_model()), sessions = 3L, uses = 3L))
  expect_identical(seen$kept, c(bytes_origin(iris_model()), bytes_origin(fixture("identity.onnx"))))
  expect_identical(seen$released, 2L)
  expect_identical(seen$after, 0L)
  expect_identical(seen$usable, "X")  # sessions keep their model when the cache lets it go
})

test_that("future workers rebuild a session once each, with the cores the futureverse gives them", {
  skip_without_runtime()
  session <- onnx_session(iris_model())
  expected <- predict(session, X)
  with_plan(future::multisession, workers = 2, {
    # The session reaches the workers inside the function, as a global.
    score <- function(i) {
      list(scores = predict(session, X), threads = mivela:::call_native(.Call(mivela:::mivela_session_settings, session))$threads)
    }
    results <- future.apply::future_lapply(1:6, score, future.chunk.size = 1, future.packages = "mivela")
    for (result in results) {
      expect_identical(result$scores, expected)
      expect_identical(result$threads, 1L)
    }
    caches <- future.apply::future_lapply(1:2, function(i) mivela::onnx_session_cache(), future.scheduling = Inf)
    for (cache in caches) expect_identical(cache$model, bytes_origin(iris_model()))
    expect_identical(sum(vapply(caches, function(cache) cache$uses, 0L)), 6L)
  })
  # A nested plan gives each worker cores of its own: that many threads.
  with_plan(list(future::tweak(future::multisession, workers = 2), future::tweak(future::multisession, workers = 3)), {
    expect_identical(future::value(future::future(mivela:::default_threads())), 3L)
  })
})

test_that("future_lapply() of predict() with a session, as the documentation writes it, scores on fresh workers", {
  skip_without_runtime()
  session <- onnx_session(iris_model(), threads = 1)
  files <- vapply(1:3, function(i) {
    file <- tempfile(fileext = ".rds")
    saveRDS(X[i, , drop = FALSE], file)
    file
  }, "")
  # As typed at the top level: the workers get the session and nothing that loads mivela but the
  # session itself.
  documented <- quote(future.apply::future_lapply(files, function(file) predict(session, readRDS(file))))
  scored <- with_plan(future::multisession, workers = 2, {
    eval(documented, list2env(list(session = session, files = files), parent = globalenv()))
  })
  expect_identical(scored, lapply(1:3, function(i) predict(session, X[i, , drop = FALSE])))
})

test_that("a copy of a session of a file alone is rebuilt anew once the file holds another model of its size and times", {
  skip_without_runtime()
  skip_on_os("windows")  # cp -p, touch -r and mv; the system's change time is what tells
  shell <- function(...) stopifnot(system2(..., stdout = FALSE, stderr = FALSE) == 0)
  # y = x + 1, then y = x + 2: two files of the same size. ext.onnx: y = x * w + b from ext.bin,
  # then from an ext.bin of the same size with w and b doubled.
  ext_answer <- function(x, k) sweep(sweep(x, 2, k * c(1, 2, 3), "*"), 2, k * c(0.5, -0.5, 0.25), "+")
  x <- matrix(c(0.5, -1, 2, 3, 4.25, -6), 2)
  shift <- list(files = c(model.onnx = "shift_by_1.onnx", new = "shift_by_2.onnx"), model = "model.onnx",
                target = "model.onnx", before = x + 1, after = x + 2)
  external <- list(files = c(ext.onnx = "external/ext.onnx", ext.bin = "external/ext.bin"), model = "ext.onnx",
                   target = "ext.bin", before = ext_answer(x, 1), after = ext_answer(x, 2))
  double_weights <- function(dir) {
    weights <- readBin(file.path(dir, "ext.bin"), "double", 6, size = 4)
    writeBin(weights * 2, file.path(dir, "new"), size = 4)
  }
  # Each puts the new file's bytes at the target, its size and modification time as they were.
  replacements <- list(
    cp_p = function(target, new) shell("cp", c("-p", shQuote(new), shQuote(target))),
    renamed = function(target, new) shell("mv", c(shQuote(new), shQuote(target))),
    written_then_touched = function(target, new) {
      shell("touch", c("-r", shQuote(target), shQuote(paste0(new, ".time"))))
      writeBin(readBin(new, "raw", file.size(new)), target)
      shell("touch", c("-r", shQuote(paste0(new, ".time")), shQuote(target)))
    }
  )
  for (model in list(shift = shift, external = external)) {
    for (way in names(replacements)) {
      dir <- empty_dir()
      for (name in names(model$files)) file.copy(fixture(model$files[[name]]), file.path(dir, name))
      if (identical(model$target, "ext.bin")) double_weights(dir)
      target <- file.path(dir, model$target)
      new <- file.path(dir, "new")
      shell("touch", c("-r", shQuote(target), shQuote(new)))
      stopifnot(file.size(new) == file.size(target))
      saved <- serialize(onnx_session(file.path(dir, model$model), keep_bytes = FALSE), NULL)
      expect_equal(predict(unserialize(saved), x), model$before, tolerance = 1e-6)
      stamp <- function() c(file.size(target), file.mtime(target))
      before <- stamp()
      replacements[[way]](target, new)
      expect_identical(stamp(), before, info = paste(model$target, way))
      expect_equal(predict(unserialize(saved), x), model$after, tolerance = 1e-6, info = paste(model$target, way))
    }
  }
})
