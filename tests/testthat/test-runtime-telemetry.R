# The runtime writes nothing where the user did not ask: its telemetry is off unless turned on.

test_that("a session, runs and a profile leave nothing in a fresh HOME and TMPDIR", {
  skip_without_runtime()
  skip_if_not_installed("jsonlite")
  home <- empty_dir()
  temporary <- empty_dir()
  # The profile goes where it is asked to, outside both.
  profiles <- empty_dir()
  result <- in_child(function(prefix) {
    # As a user's process starts: neither switch inherited from the process running the tests.
    Sys.unsetenv(c("ORT_DISABLE_TELEMETRY", "MIVELA_TELEMETRY"))
    model <- system.file("extdata", "iris_logreg.onnx", package = "mivela")
    plain <- mivela::RSession$from_path(model)
    ran <- plain$run(list(X = matrix(1, 2, 4)))
    profiled <- mivela::onnx_session(model, profile = prefix)
    scored <- predict(profiled, as.matrix(iris[1:5, 1:4]))
    profile <- mivela::model_profile(profiled)
    list(ran = lengths(ran), scored = dim(scored), profiled = nrow(profile) > 0, file = attr(profile, "file"),
         telemetry_off = Sys.getenv("ORT_DISABLE_TELEMETRY"))
  }, args = list(file.path(profiles, "run")),
  env = c(HOME = home, TMPDIR = temporary, ORT_DYLIB_PATH = runtime_library()))
  left <- lapply(c(HOME = home, TMPDIR = temporary), list.files, all.files = TRUE, recursive = TRUE,
                 include.dirs = TRUE, no.. = TRUE)
  expect_identical(left, list(HOME = character(0), TMPDIR = character(0)))
  expect_identical(result$ran, c(probabilities = 6L))
  expect_identical(result$scored, c(5L, 3L))
  expect_true(result$profiled)
  expect_identical(dirname(result$file), profiles)
  # Set for the processes a session's process starts, such as parallel workers.
  expect_identical(result$telemetry_off, "1")
})
