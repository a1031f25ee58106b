# Execution providers: what the runtime has, what a session asks for, and what travels.

iris_model <- function() system.file("extdata", "iris_logreg.onnx", package = "mivela")
record_of <- function(session) mivela:::call_native(.Call(mivela:::mivela_session_record, session))
unloaded <- function(record) mivela:::call_native(.Call(mivela:::mivela_session_unloaded, record))

# A provider that can be asked for by name and that this runtime lacks, if there is one.
missing_provider <- function() {
  absent <- setdiff(mivela:::call_native(.Call(mivela:::mivela_provider_names)), onnx_providers())
  if (!length(absent)) testthat::skip("this runtime has every provider that can be asked for")
  absent[[1]]
}

test_that("the runtime's providers come by their short names, the CPU one last", {
  skip_without_runtime()
  providers <- onnx_providers()
  expect_type(providers, "character")
  expect_identical(providers[[length(providers)]], "CPU")
  expect_false(any(grepl("ExecutionProvider$", providers)))
})

test_that("a provider is refused, naming those the runtime has, when the runtime or this package lacks it", {
  skip_without_runtime()
  has <- paste0("'", onnx_providers(), "'", collapse = ", ")
  absent <- missing_provider()
  cases <- list(
    list(list("NoSuchProvider"), "which onnx_session() cannot ask for; this ONNX Runtime has "),
    list(absent, "which this ONNX Runtime does not have; it has "),
    list(stats::setNames(list(list(threads = 1)), absent), "which this ONNX Runtime does not have; it has ")
  )
  for (case in cases) {
    error <- error_of(onnx_session(iris_model(), providers = case[[1]]))
    expect_s3_class(error, "mivela_option_error")
    expect_match(conditionMessage(error), paste0(case[[2]], has), fixed = TRUE, label = deparse(case[[1]]))
  }
})

test_that("malformed providers and options that name paths are option errors before the model is read", {
  cases <- list(
    list(42, "Option providers must be NULL, a character vector"),
    list(list(NA_character_), "Option providers must be"),
    list(list(c("XNNPACK", "CoreML")), "Option providers must be"),
    list(c("XNNPACK", "XNNPACK"), "naming each provider once"),
    list(list(CPU = list(arena = "0")), "whose CPU provider takes no options"),
    list(list(XNNPACK = list(1)), "named options of provider 'XNNPACK'"),
    list(list(XNNPACK = list(a = c(1, 2))), "named options of provider 'XNNPACK'"),
    list(list(XNNPACK = list(a = NA)), "named options of provider 'XNNPACK'"),
    list(list(OpenVINO = list(cache_dir = "models")), "option(s) 'cache_dir', which name files or folders"),
    list(list(CoreML = list(ModelCacheDirectory = "x")), "'ModelCacheDirectory'"),
    list(list(QNN = list(backend = "lib/libQnnCpu.so")), "'backend'"),
    list(list(QNN = list(backend = "C:backend.dll")), "'backend'"),
    list(list(QNN = list(backend = "~backend")), "'backend'")
  )
  for (case in cases) {
    error <- error_of(onnx_session("no such model.onnx", providers = case[[1]]))
    expect_s3_class(error, "mivela_option_error")
    expect_match(conditionMessage(error), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
})

test_that("the CPU provider, named or not, is the session's last; print and summary show the choice", {
  skip_without_runtime()
  for (providers in list(NULL, "CPU", list("CPU"), character())) {
    session <- onnx_session(iris_model(), providers = providers)
    expect_identical(mivela:::call_native(.Call(mivela:::mivela_session_settings, session))$providers, stats::setNames(list(), character()))
    expect_match(format(session)[[2]], "providers CPU", fixed = TRUE)
    expect_match(format(summary(session))[[3]], "providers CPU", fixed = TRUE)
    expect_identical(session$get_providers(), "CPU")
  }
})

test_that("providers travel by name with their options, and a process whose runtime lacks one refuses the copy", {
  skip_without_runtime()
  absent <- missing_provider()
  record <- record_of(onnx_session(iris_model()))
  record$options$providers <- list(list(name = absent, options = c(threads = "2")))
  copy <- unloaded(record)
  for (use in list(function() predict(copy, iris[1:2, 1:4]), function() model_inputs(copy))) {
    error <- error_of(use())
    expect_s3_class(error, "mivela_option_error")
    expect_match(conditionMessage(error), sprintf("Option providers names '%s', which this ONNX Runtime does not have", absent),
                 fixed = TRUE)
  }
  # The same copy elsewhere: serialized as a saved session is.
  error <- error_of(predict(unserialize(serialize(copy, NULL)), iris[1:2, 1:4]))
  expect_s3_class(error, "mivela_option_error")
})

test_that("a record's providers are checked as untrusted: unknown names, paths and malformed entries", {
  skip_without_runtime()
  record <- record_of(onnx_session(iris_model()))
  cases <- list(
    list(list(list(name = "NoSuchProvider")), "`providers` names one that cannot be asked for"),
    list(list(list(name = "CPU")), "`providers` names one that cannot be asked for"),
    list(list(list(name = "XNNPACK"), list(name = "XNNPACK")), "`providers` names one twice"),
    list(list(list(name = "OpenVINO", options = c(cache_dir = "x"))), "a provider's option names a path"),
    list(list(list(name = "QNN", options = c(backend = "/lib/x.so"))), "a provider's option names a path"),
    list(list(list(name = "QNN", options = c(backend = NA_character_))), "an entry of `options` is missing"),
    list(list(list(name = "QNN", options = c(a = "1", a = "2"))), "`options` names an entry twice"),
    list(list(list(name = "QNN", options = "1")), "`options` has no names"),
    list(list("XNNPACK"), "a provider is not a list"),
    list(list(list(name = NA_character_)), "`name` is NA"),
    list("XNNPACK", "`providers` is not a list")
  )
  for (case in cases) {
    damaged <- record
    damaged$options$providers <- case[[1]]
    error <- error_of(unloaded(damaged))
    expect_s3_class(error, "mivela_record_error")
    expect_match(conditionMessage(error), paste("Not a usable session record:", case[[2]]), fixed = TRUE,
                 label = deparse(case[[1]]))
  }
})
