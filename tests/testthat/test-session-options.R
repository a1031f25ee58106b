# The options of onnx_session() for logging, configuration entries, spinning and the optimized
# model's file: checked values, what travels in a record, and what the runtime does with them.

iris_model <- function() system.file("extdata", "iris_logreg.onnx", package = "mivela")
settings_of <- function(session) mivela:::call_native(.Call(mivela:::mivela_session_settings, session))
record_of <- function(session) mivela:::call_native(.Call(mivela:::mivela_session_record, session))
unloaded <- function(record) mivela:::call_native(.Call(mivela:::mivela_session_unloaded, record))

test_that("bad values are option errors naming the option, before the model is read", {
  cases <- list(
    list(list(log_level = "loud"), 'Option log_level must be one of "verbose", "info", "warning", "error", "fatal"'),
    list(list(log_level = 2), "Option log_level must be one of"),
    list(list(log_id = ""), "Option log_id must be NULL or one text of 1 to 256 bytes"),
    list(list(log_id = strrep("x", 257)), "Option log_id must be NULL or one text"),
    list(list(log_id = c("a", "b")), "Option log_id must be"),
    list(list(spinning = NA), 'Option spinning must be "auto", NULL, TRUE or FALSE'),
    list(list(spinning = "yes"), 'Option spinning must be "auto", NULL, TRUE or FALSE'),
    list(list(config = c("1")), "Option config must be NULL or a named vector"),
    list(list(config = c(session.set_denormal_as_zero = "2")), "Option config must be NULL or a named vector"),
    list(list(config = list(session.set_denormal_as_zero = "1")), "Option config must be"),
    list(list(config = c(session.use_env_allocators = NA)), "Option config must be"),
    list(list(config = c(session.intra_op.allow_spinning = "0", session.intra_op.allow_spinning = "1")),
         "Option config must be"),
    list(list(config = c(session.model_external_initializers_file_folder_path = "/tmp")),
         "Option config must be"),
    list(list(config = c(session.model_external_initializers_file_folder_path = "1")),
         "which onnx_session() does not set; its keys are 'session.intra_op.allow_spinning'"),
    list(list(config = c(session.disable_prepacking = "1")), "(the external data folder", negate = TRUE),
    list(list(profile = NA), "Option profile must be TRUE, FALSE or a path prefix in an existing folder"),
    list(list(profile = file.path(tempfile(), "p")), "Option profile must be TRUE, FALSE or a path prefix"),
    list(list(profile = tempdir()), "Option profile must be"),
    list(list(save_optimized = file.path(tempdir(), "model.ort")), "Option save_optimized must be NULL or the path of an .onnx file"),
    list(list(save_optimized = file.path(tempfile(), "model.onnx")), "Option save_optimized must be"),
    list(list(save_optimized = TRUE), "Option save_optimized must be")
  )
  for (case in cases) {
    error <- error_of(do.call(onnx_session, c(list("no such model.onnx"), case[[1]])))
    label <- deparse(case[[1]])
    expect_s3_class(error, "mivela_option_error")
    if (isTRUE(case$negate)) {
      expect_false(grepl(case[[2]], conditionMessage(error), fixed = TRUE), label = label)
    } else {
      expect_true(grepl(case[[2]], conditionMessage(error), fixed = TRUE), label = label)
    }
  }
})

test_that("log, spinning and config settings travel; profile and the optimized model's file stay here", {
  skip_without_runtime()
  folder <- tempfile("written")
  dir.create(folder)
  session <- onnx_session(iris_model(), log_level = "error", log_id = "scoring", spinning = TRUE,
                          config = c(session.set_denormal_as_zero = "1", session.inter_op.allow_spinning = "0"),
                          profile = file.path(folder, "prof"), save_optimized = file.path(folder, "optimized.onnx"))
  chosen <- settings_of(session)
  expect_identical(chosen[c("log_level", "log_id", "spinning", "config")],
                   list(log_level = "error", log_id = "scoring", spinning = TRUE,
                        config = c(session.set_denormal_as_zero = "1", session.inter_op.allow_spinning = "0")))
  expect_match(format(session)[[2]], paste(
    'log level error, log id "scoring", spinning on, config session.set_denormal_as_zero = 1,',
    "session.inter_op.allow_spinning = 0, profiling to"), fixed = TRUE)
  expect_match(format(summary(session))[[3]], "optimized model saved to", fixed = TRUE)
  saved <- serialize(session, NULL)
  expect_false(grepl(basename(folder), rawToChar(saved[saved != 0]), fixed = TRUE, useBytes = TRUE))
  copy <- unserialize(saved)
  expect_equal(predict(copy, iris[1:3, 1:4]), predict(session, iris[1:3, 1:4]))
  rebuilt <- settings_of(copy)
  expect_identical(rebuilt[c("log_level", "log_id", "spinning", "config")], chosen[c("log_level", "log_id", "spinning", "config")])
  expect_identical(c(rebuilt$profile, rebuilt$save_optimized), c(NA_character_, NA_character_))
  # The defaults: the runtime's log settings, no spinning on a busy machine, no entries.
  withr::local_options(mivela.busy_probe = function(cores) cores)
  defaults <- settings_of(onnx_session(iris_model()))
  expect_identical(defaults[c("log_level", "log_id", "spinning", "config", "profile", "save_optimized")],
                   list(log_level = NA_character_, log_id = NA_character_, spinning = FALSE,
                        config = stats::setNames(character(), character()), profile = NA_character_,
                        save_optimized = NA_character_))
})

test_that("the optimized model written loads and gives identical outputs", {
  skip_without_runtime()
  x <- list(image = array(((seq_len(3 * 224 * 224) - 1) %% 1000 - 500) / 250, c(1, 3, 224, 224)))
  for (optimization in c("basic", "extended")) {
    file <- tempfile(fileext = ".onnx")
    original <- onnx_session(fixture("conv_net.onnx"), optimization = optimization, save_optimized = file)
    expect_gt(file.size(file), 0)
    optimized <- onnx_session(file, optimization = "none")
    expect_identical(predict(optimized, x), predict(original, x), label = optimization)
  }
})

test_that("a record's log, spinning and config fields are checked; records without them still load", {
  skip_without_runtime()
  record <- record_of(onnx_session(iris_model()))
  cases <- list(
    list("log_level", "loud", '`log_level` is "loud", not one of its choices'),
    list("log_level", 2L, "`log_level` is 2, not one text"),
    list("log_id", strrep("x", 300), "`log_id` is longer than 256 bytes"),
    list("spinning", "yes", "`spinning` is not TRUE, FALSE or NA"),
    list("spinning", c(TRUE, FALSE), "`spinning` is not TRUE, FALSE or NA"),
    list("config", c(session.model_external_initializers_file_folder_path = "/tmp"), "`config` has a key a session may not set"),
    list("config", c(session.set_denormal_as_zero = "2"), 'a value in `config` is neither "0" nor "1"'),
    list("config", c(session.set_denormal_as_zero = "1", session.set_denormal_as_zero = "1"), "`config` names an entry twice"),
    list("config", list(a = "1"), "`config` is not text")
  )
  for (case in cases) {
    damaged <- record
    damaged$options[[case[[1]]]] <- case[[2]]
    error <- error_of(unloaded(damaged))
    expect_s3_class(error, "mivela_record_error")
    expect_match(conditionMessage(error), paste("Not a usable session record:", case[[3]]), fixed = TRUE,
                 label = deparse(case[c(1, 2)]))
  }
  older <- record
  older$options[c("providers", "log_level", "log_id", "spinning", "config")] <- NULL
  copy <- unloaded(older)
  expect_equal(dim(predict(copy, iris[1:2, 1:4])), c(2L, 3L))
  expect_identical(settings_of(copy)$spinning, NA)
})

test_that("the session's log level and id reach the runtime's log, and ORT_LOG stays the process's default", {
  skip_without_runtime()
  log_of <- function(options, ort_log = "") {
    stderr <- tempfile()
    in_child(function(model, options) {
      session <- do.call(mivela::onnx_session, c(list(model), options))
      invisible(predict(session, iris[1:2, 1:4]))
    }, args = list(model = iris_model(), options = options), env = c(ORT_LOG = ort_log), stderr = stderr)
    grepl("onnxruntime:scoring", paste(readLines(stderr, warn = FALSE), collapse = "\n"), fixed = TRUE)
  }
  expect_true(log_of(list(log_level = "verbose", log_id = "scoring")))
  expect_false(log_of(list(log_id = "scoring")))
  expect_true(log_of(list(log_id = "scoring"), ort_log = "verbose"))
  expect_false(log_of(list(log_id = "scoring", log_level = "fatal"), ort_log = "verbose"))
})

test_that("save_optimized refuses the session's own model file and, without overwrite, an existing file", {
  skip_without_runtime()
  dir <- empty_dir()
  outside <- empty_dir()
  own <- file.path(dir, "own.onnx")
  file.copy(iris_model(), own)
  writeLines("precious", file.path(dir, "existing.onnx"))
  writeLines("outside", file.path(outside, "target.onnx"))
  file.symlink(file.path(outside, "target.onnx"), file.path(dir, "link_out.onnx"))
  file.symlink(own, file.path(dir, "link_own.onnx"))
  file.symlink(file.path(outside, "none.onnx"), file.path(dir, "dangling.onnx"))
  before <- lapply(c(own, file.path(dir, "existing.onnx"), file.path(outside, "target.onnx")), readBin, "raw", 1000)
  cases <- list(
    list(model = own, target = "own.onnx", overwrite = TRUE, text = sprintf("Option save_optimized names the session's own model file %s;", own)),
    list(model = own, target = "own.onnx", keep_bytes = FALSE, text = "the session's own model file"),
    list(model = own, target = "link_own.onnx", overwrite = TRUE, text = sprintf("(through a link, %s)", own)),
    list(model = iris_model(), target = "existing.onnx",
         text = sprintf("Option save_optimized names %s, which exists; give overwrite = TRUE to replace it.", file.path(dir, "existing.onnx"))),
    list(model = iris_model(), target = "link_out.onnx", text = "which exists; give overwrite = TRUE"),
    list(model = iris_model(), target = "dangling.onnx", text = "which exists; give overwrite = TRUE")
  )
  for (case in cases) {
    error <- error_of(onnx_session(case$model, save_optimized = file.path(dir, case$target),
                                   overwrite = isTRUE(case$overwrite), keep_bytes = !isFALSE(case$keep_bytes)))
    expect_s3_class(error, "mivela_option_error")
    expect_match(conditionMessage(error), case$text, fixed = TRUE, info = case$target)
  }
  after <- lapply(c(own, file.path(dir, "existing.onnx"), file.path(outside, "target.onnx")), readBin, "raw", 1000)
  expect_identical(after, before)
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("own.onnx", "existing.onnx", "link_out.onnx", "link_own.onnx", "dangling.onnx"))
  # With overwrite = TRUE a file is replaced, and a link itself, never the file it points to.
  x <- as.matrix(iris[1:3, 1:4])
  for (target in c("existing.onnx", "link_out.onnx", "dangling.onnx")) {
    path <- file.path(dir, target)
    expected <- predict(onnx_session(iris_model(), save_optimized = path, overwrite = TRUE), x)
    expect_identical(Sys.readlink(path), "", info = target)
    expect_identical(predict(onnx_session(path, optimization = "none"), x), expected, info = target)
  }
  expect_identical(readLines(file.path(outside, "target.onnx")), "outside")
  expect_false(file.exists(file.path(outside, "none.onnx")))
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("own.onnx", "existing.onnx", "link_out.onnx", "link_own.onnx", "dangling.onnx"))
  expect_error(onnx_session(iris_model(), overwrite = NA), class = "mivela_option_error")
})

test_that("a failed write of the optimized model is a write error naming the file, and leaves nothing behind", {
  skip_without_runtime()
  cases <- list(
    # Places no process may create a file in, root included.
    list(target = "/sys/model.onnx", text = "Could not write the optimized model to /sys/model.onnx: cannot open file '/sys/.mivela-optimized-"),
    list(target = "/proc/self/model.onnx", text = "Could not write the optimized model to /proc/")
  )
  for (case in cases) {
    error <- error_of(onnx_session(iris_model(), save_optimized = case$target))
    expect_s3_class(error, "mivela_write_error")
    expect_match(conditionMessage(error), case$text, fixed = TRUE, info = case$target)
  }
  # A disk that fills up while the runtime writes: the model's optimized form is larger than 8 KB.
  written <- function(kb) {
    dir <- empty_dir()
    with_file_limit(sprintf(paste(
      "error <- tryCatch({ onnx_session('%s', save_optimized = '%s'); NULL }, error = identity)",
      "list(class = class(error), message = if (is.null(error)) '' else conditionMessage(error), left = list.files('%s', all.files = TRUE, no.. = TRUE))", sep = "; "),
      normalizePath(fixture("mlp.onnx")), file.path(dir, "mlp.optimized.onnx"), dir), kb = kb)
  }
  full <- written(8)
  expect_true("mivela_write_error" %in% full$class)
  expect_match(full$message, "Could not write the optimized model to /.*/mlp.optimized.onnx: the runtime's write failed \\(")
  expect_identical(full$left, character())
  # With room for it, the same model is written, under its name alone.
  roomy <- written(1e5)
  expect_identical(roomy$class, "NULL")
  expect_identical(roomy$left, "mlp.optimized.onnx")
})

test_that("a profile prefix where no file can be made is refused when the session is made", {
  skip_without_runtime()
  dir <- empty_dir()
  cases <- list(
    list(prefix = "/sys/scoring", text = "Could not write the profile to /sys/scoring_<date>_<time>.json: cannot open file '/sys/scoring_mivela-"),
    list(prefix = "/proc/self/scoring", text = "Could not write the profile to /proc/"),
    # The runtime adds 25 characters: the file's name would pass the system's 255.
    list(prefix = file.path(dir, strrep("p", 240)), text = "File name too long")
  )
  for (case in cases) {
    error <- error_of(onnx_session(iris_model(), profile = case$prefix))
    expect_s3_class(error, "mivela_write_error")
    expect_match(conditionMessage(error), case$text, fixed = TRUE, info = case$prefix)
  }
  # A prefix that can be written leaves no trace of the check beside the profile.
  session <- onnx_session(iris_model(), profile = file.path(dir, "scoring"))
  expect_identical(grep("mivela", list.files(dir), value = TRUE), character())
})
