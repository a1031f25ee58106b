# Runtime bootstrap: where the runtime library is looked for, the one initialization per
# process with its console warnings, the fallback load, and the one shared environment.
#
# All of it happens once per process, so every case runs `from_path` in a fresh R process and
# reads what that process printed. Most cases use a stub runtime built from stubs/ort_stub.c,
# whose version text and behaviour are chosen through environment variables (see that file);
# the stub never serves sessions, so from_path always fails, and the error tells how far the
# bootstrap got.

runtime_file <- if (Sys.info()[["sysname"]] == "Darwin") "libonnxruntime.dylib" else "libonnxruntime.so"

not_found_error <- session_error(paste0(
  "ONNX Runtime library not found. Please call install_onnx_runtime() ",
  "with an explicit destdir to download it."
))
failed_prefix <- "Warning: ONNX Runtime initialization failed: "
panicked_warning <- "Warning: ONNX Runtime initialization panicked (possible corrupted library)"
no_api_fault <- "Failed to initialize ORT API"
fallback_fault <- function(loader_text) paste0("Failed to load ONNX Runtime dylib: ", loader_text)
builder_error <- function(message) {
  session_error(paste0("Model load failed: Failed to create session builder: ", message))
}
# The stub's line for an environment made: the severity, and ORT_DISABLE_TELEMETRY as the
# runtime finds it when it makes the environment.
env_made <- function(severity = 3L, telemetry_off = "1") {
  sprintf("stub: CreateEnv severity=%d log_id=default ORT_DISABLE_TELEMETRY=%s", as.integer(severity), telemetry_off)
}

# A fresh directory laid out like an R library holding mivela's runtime, with `runtime` (a
# file path, or NULL for a directory of that name) as the runtime file. Returns the base.
runtime_tree <- function(runtime) {
  base <- tempfile("rlib")
  lib_dir <- file.path(base, "mivela", "onnxruntime", "lib")
  dir.create(lib_dir, recursive = TRUE)
  target <- file.path(lib_dir, runtime_file)
  if (is.null(runtime)) dir.create(target) else file.copy(runtime, target)
  normalizePath(base)
}

# The variables the bootstrap reads, all unset: each case names the ones it needs.
no_settings <- c(ORT_DYLIB_PATH = NA_character_, R_PACKAGE_DIR = NA_character_, R_LIBS_USER = NA_character_,
                 ORT_LOG = NA_character_, MIVELA_TELEMETRY = NA_character_, ORT_DISABLE_TELEMETRY = NA_character_)

# Starts a fresh R process that runs from_path once per element of `calls`, in the directory
# `wd`. Each call is list(path = model path, env = variables to set first, NA meaning unset);
# the variables of `no_settings` start unset. `env` is set when the process starts (for the
# dynamic loader and the stub).
start_child <- function(calls, env = character(), wd = tempdir()) {
  as_settings <- function(values) {
    if (length(values) == 0) return(character())
    vapply(values, as.character, "")
  }
  calls <- lapply(calls, function(call) {
    call$env <- as_settings(call$env)
    call
  })
  first <- no_settings
  first[names(calls[[1]]$env)] <- calls[[1]]$env
  calls[[1]]$env <- first
  out <- tempfile()
  err <- tempfile()
  process <- callr::r_bg(function(calls, wd) {
    # Loaded before the case's settings apply, so that what the package points ORT_DYLIB_PATH
    # at on load (an installed runtime) does not decide where the native lookup looks.
    loadNamespace("mivela")
    setwd(wd)
    vapply(seq_along(calls), function(i) {
      settings <- calls[[i]]$env
      unset <- is.na(settings)
      if (any(unset)) Sys.unsetenv(names(settings)[unset])
      if (any(!unset)) do.call(Sys.setenv, as.list(settings[!unset]))
      cat(sprintf("== from_path %d\n", i))
      tryCatch({
        mivela::RSession$from_path(calls[[i]]$path)
        "created"
      }, error = conditionMessage)
    }, "")
  }, args = list(calls, wd), libpath = .libPaths(), env = c(callr::rcmd_safe_env(), env),
  stdout = out, stderr = err)
  list(process = process, calls = length(calls), out = out, err = err)
}

# Waits for a started child. Returns, per call, the R error text ("created" when the session
# was made) and the lines the process printed on stdout during it (R's console, where the
# warnings go, and the stub's own report), plus all of stderr.
finish_child <- function(child) {
  on.exit(unlink(c(child$out, child$err)))
  child$process$wait()
  results <- child$process$get_result()
  output <- readLines(child$out)
  marks <- grepl("^== from_path [0-9]+$", output)
  call_of_line <- cumsum(marks)
  list(
    errors = results,
    output = lapply(seq_len(child$calls), function(i) output[call_of_line == i & !marks]),
    stderr = readLines(child$err)
  )
}

from_path_in_child <- function(calls, env = character(), wd = tempdir()) {
  finish_child(start_child(calls, env, wd))
}

# One from_path in each of several fresh processes, run side by side. Each case is a list
# with `env` (set at start), `call_env` (set before the call) and `wd`, all optional.
# Returns per case the error text and the stdout lines.
first_from_paths <- function(cases, path = "missing.onnx") {
  children <- lapply(cases, function(case) {
    start_child(list(list(path = path, env = case$call_env)),
                env = if (is.null(case$env)) character() else case$env,
                wd = if (is.null(case$wd)) tempdir() else case$wd)
  })
  lapply(children, function(child) {
    result <- finish_child(child)
    list(error = result$errors[[1]], output = result$output[[1]])
  })
}

first_from_path <- function(env = character(), call_env = list(), wd = tempdir(), path = "missing.onnx") {
  first_from_paths(list(list(env = env, call_env = call_env, wd = wd)), path = path)[[1]]
}

load_failed_warning <- function(path) paste0(failed_prefix, "failed to load from `", path, "`: ")

test_that("the library is located from ORT_DYLIB_PATH, R_PACKAGE_DIR or R_LIBS_USER, in that order", {
  stub <- stub_library()
  tree <- runtime_tree(stub)
  missing_file <- file.path(empty_dir(), runtime_file)
  # Where the library was found shows in the outcome: the stub tree loads (no warning, then the
  # stub serves no API table); a missing place ends in the not-found error.
  cases <- list(
    list(what = "ORT_DYLIB_PATH empty is ignored",
         env = list(ORT_DYLIB_PATH = "", R_LIBS_USER = tree), error = no_api_fault),
    list(what = "ORT_DYLIB_PATH is used without an existence check",
         env = list(ORT_DYLIB_PATH = missing_file, R_LIBS_USER = tree),
         warning = load_failed_warning(missing_file),
         error = fallback_fault(paste0("failed to load from `", missing_file, "`: "))),
    list(what = "ORT_DYLIB_PATH that is not valid UTF-8 counts as unset",
         env = list(ORT_DYLIB_PATH = "/no/such/\xff.so", R_LIBS_USER = tree), error = no_api_fault),
    list(what = "R_PACKAGE_DIR wins over R_LIBS_USER",
         env = list(R_PACKAGE_DIR = tree, R_LIBS_USER = empty_dir()), error = no_api_fault),
    list(what = "R_PACKAGE_DIR set but empty means the bare name, even with R_LIBS_USER",
         env = list(R_PACKAGE_DIR = "", R_LIBS_USER = tree), error = not_found_error),
    list(what = "R_LIBS_USER alone", env = list(R_LIBS_USER = tree), error = no_api_fault),
    list(what = "R_LIBS_USER with several directories is one string",
         env = list(R_LIBS_USER = paste(tree, empty_dir(), sep = ":")), error = not_found_error),
    list(what = "R_LIBS_USER with the library missing",
         env = list(R_LIBS_USER = empty_dir()), error = not_found_error),
    list(what = "nothing set means the bare name in the working directory",
         env = list(), error = not_found_error)
  )
  results <- first_from_paths(lapply(cases, function(case) list(call_env = case$env, wd = empty_dir())))
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    result <- results[[i]]
    expect_identical(startsWith(result$error, case$error), TRUE, label = case$what)
    if (is.null(case$warning)) {
      expect_identical(result$output, character(), label = case$what)
    } else {
      expect_length(result$output, 1)
      expect_identical(startsWith(result$output, case$warning), TRUE, label = case$what)
    }
  }
})

test_that("the not-found error leaves initialization for a later from_path", {
  bad <- tempfile(fileext = ".so")
  writeLines("not a library", bad)
  child <- from_path_in_child(list(
    list(path = "missing.onnx", env = list(R_LIBS_USER = empty_dir())),
    list(path = "missing.onnx", env = list(ORT_DYLIB_PATH = bad)),
    # Once initialized, the location is still checked on every call.
    list(path = "missing.onnx", env = list(ORT_DYLIB_PATH = NA, R_LIBS_USER = empty_dir()))
  ), wd = empty_dir())
  expect_identical(child$errors[[1]], not_found_error)
  expect_identical(child$output[[1]], character())
  expect_length(child$output[[2]], 1)
  expect_identical(startsWith(child$output[[2]], load_failed_warning(bad)), TRUE)
  expect_identical(child$errors[[3]], not_found_error)
})

test_that("an unloadable ORT_DYLIB_PATH warns once, then every from_path ends in the fallback's fault", {
  bad <- tempfile(fileext = ".so")
  writeLines("not a library", bad)
  child <- from_path_in_child(rep(list(list(path = "missing.onnx", env = list(ORT_DYLIB_PATH = bad))), 3))
  warning <- child$output[[1]]
  expect_length(warning, 1)
  expect_match(warning, paste0(load_failed_warning(bad), ".+"), fixed = FALSE)
  loader_text <- sub(failed_prefix, "", warning, fixed = TRUE)
  expect_identical(child$errors, rep(fallback_fault(loader_text), 3))
  expect_identical(child$output[2:3], list(character(), character()))
})

test_that("a candidate that is a directory passes the location check and fails to load", {
  tree <- runtime_tree(NULL)
  candidate <- file.path(tree, "mivela", "onnxruntime", "lib", runtime_file)
  result <- first_from_path(call_env = list(R_LIBS_USER = tree))
  expect_length(result$output, 1)
  expect_identical(startsWith(result$output, load_failed_warning(candidate)), TRUE)
  # The fallback then tries the bare file name, which the OS loader does not find either.
  expect_identical(startsWith(result$error, fallback_fault(paste0("failed to load from `", runtime_file, "`: "))), TRUE)
})

test_that("a relative path is tried beside the R executable first, then left to the OS loader", {
  skip_on_os(c("mac", "windows", "solaris"))
  bad <- tempfile(fileext = ".so")
  writeLines("not a library", bad)
  bad <- normalizePath(bad)
  # R's own binary is the host executable; climb from its directory to the root.
  exe_dir <- dirname(Sys.readlink("/proc/self/exe"))
  depth <- length(strsplit(sub("^/", "", exe_dir), "/")[[1]])
  beside_exe <- paste0(strrep("../", depth), sub("^/", "", bad))
  result <- first_from_path(call_env = list(ORT_DYLIB_PATH = beside_exe))
  expect_identical(startsWith(result$output, load_failed_warning(paste0(exe_dir, "/", beside_exe))), TRUE)

  # Not there: the path goes to the loader as given, which resolves a path with a slash
  # against the working directory.
  wd <- empty_dir()
  dir.create(file.path(wd, "sub"))
  file.copy(stub_library(), file.path(wd, "sub", "runtime.so"))
  result <- first_from_path(call_env = list(ORT_DYLIB_PATH = "sub/runtime.so"), wd = wd)
  expect_identical(result$output, character())
  expect_identical(result$error, no_api_fault)
})

test_that("the bare file name is checked in the working directory but opened by the OS loader", {
  skip_on_os(c("mac", "windows", "solaris"))
  wd <- empty_dir()
  file.copy(stub_library(), file.path(wd, runtime_file))
  # The loader does not search the working directory.
  result <- first_from_path(call_env = list(R_PACKAGE_DIR = ""), wd = wd)
  expect_identical(startsWith(result$output, load_failed_warning(runtime_file)), TRUE)
  # It does search LD_LIBRARY_PATH, read when the process starts.
  result <- first_from_path(env = c(LD_LIBRARY_PATH = wd), call_env = list(R_PACKAGE_DIR = ""), wd = wd)
  expect_identical(result$output, character())
  expect_identical(result$error, no_api_fault)
})

test_that("the version check reads the second component as an unsigned number from 27 up", {
  stub <- stub_library()
  too_old <- function(version) {
    paste0("mivela ", utils::packageVersion("mivela"), " is not compatible with the ONNX Runtime library at `",
           stub, "`: expected GetVersionString to return '1.27.x' or newer, but got '", version, "'")
  }
  accepted <- c("1.27.0", "1.40.2", "2.27", "1.+27", "0.27.0", "1.4294967295", "1.027")
  refused <- c("1.26.0", "1", "1.x.0", "1.-27", "1.", "", "2.0.27", "1.4294967296", "1.27abc", "1.++27", "1.+")
  versions <- c(accepted, refused)
  results <- first_from_paths(lapply(versions, function(version) {
    list(env = c(MIVELA_STUB_VERSION = version), call_env = list(ORT_DYLIB_PATH = stub))
  }))
  for (i in seq_along(versions)) {
    version <- versions[[i]]
    result <- results[[i]]
    if (version %in% accepted) {
      expect_identical(result$output, character(), label = version)
      expect_identical(result$error, no_api_fault, label = version)
    } else {
      expect_identical(result$output, paste0(failed_prefix, too_old(version)), label = version)
      # The fallback opens the same file again and refuses it again.
      expect_identical(result$error, fallback_fault(too_old(version)), label = version)
    }
  }
})

test_that("a library without OrtGetApiBase is refused and closed", {
  no_entry <- stub_library("no_entry")
  loader_text <- paste0(no_entry, " does not export `OrtGetApiBase`")
  child <- from_path_in_child(rep(list(list(path = "missing.onnx", env = list(ORT_DYLIB_PATH = no_entry))), 2))
  expect_identical(child$output, list(paste0(failed_prefix, loader_text), character()))
  expect_identical(child$errors, rep(fallback_fault(loader_text), 2))
})

test_that("an internal fault during initialization is a warning without its message", {
  stub <- stub_library()
  child <- from_path_in_child(rep(list(list(path = "missing.onnx", env = list(ORT_DYLIB_PATH = stub))), 2),
                              env = c(MIVELA_STUB_BASE = "null"))
  expect_identical(child$output, list(panicked_warning, character()))
  # The fallback meets the same fault, and the frame reports it with its own text.
  expect_identical(child$errors, rep("OrtGetApiBase returned a null pointer", 2))
})

test_that("the first successful load is kept: later calls neither reload nor warn", {
  stub <- stub_library()
  bad <- tempfile(fileext = ".so")
  writeLines("not a library", bad)
  child <- from_path_in_child(list(
    list(path = "missing.onnx", env = list(ORT_DYLIB_PATH = stub)),
    # Another path later is located (it exists) but not opened: the library is already there.
    list(path = "missing.onnx", env = list(ORT_DYLIB_PATH = bad))
  ), env = c(MIVELA_STUB_API = "env"))
  expect_identical(child$errors, rep(builder_error("stub has no sessions"), 2))
  expect_identical(child$output, list(c(env_made(), "stub: DisableTelemetryEvents"), character()))
})

test_that("ORT_LOG chooses the severity of the environment by exact name", {
  stub <- stub_library()
  severities <- c(verbose = 0, info = 1, warning = 2, error = 3, fatal = 4, Verbose = 3, INFO = 3,
                  "verbose " = 3, "0" = 3, "1" = 3)
  # A refused CreateEnv leaves the shared slot empty, so each call creates anew and shows the
  # severity it asked for.
  calls <- lapply(names(severities), function(value) list(path = "missing.onnx", env = list(ORT_DYLIB_PATH = stub, ORT_LOG = value)))
  calls <- c(calls, list(list(path = "missing.onnx", env = list(ORT_LOG = ""))),
             list(list(path = "missing.onnx", env = list(ORT_LOG = NA))))
  child <- from_path_in_child(calls, env = c(MIVELA_STUB_API = "env", MIVELA_STUB_CREATE_ENV = "fail"))
  expected <- unname(c(severities, 3, 3))
  expect_identical(child$output, lapply(expected, env_made))
  expect_identical(child$errors, rep(builder_error("stub refuses CreateEnv"), length(calls)))
})

test_that("all sessions share the first environment; a change of ORT_LOG later has no effect", {
  stub <- stub_library()
  child <- from_path_in_child(list(
    list(path = "missing.onnx", env = list(ORT_DYLIB_PATH = stub, ORT_LOG = "warning")),
    list(path = "missing.onnx", env = list(ORT_LOG = "verbose")),
    list(path = "missing.onnx", env = list(ORT_LOG = NA))
  ), env = c(MIVELA_STUB_API = "env"))
  expect_identical(child$output, list(c(env_made(2L), "stub: DisableTelemetryEvents"), character(), character()))
  expect_identical(child$errors, rep(builder_error("stub has no sessions"), 3))
})

test_that("an environment the runtime fails to set up is released and made again next time", {
  stub <- stub_library()
  made <- c(env_made(), "stub: DisableTelemetryEvents")
  child <- from_path_in_child(list(
    list(path = "missing.onnx", env = list(ORT_DYLIB_PATH = stub, MIVELA_STUB_TELEMETRY = "fail")),
    list(path = "missing.onnx", env = list(MIVELA_STUB_TELEMETRY = NA, MIVELA_STUB_CREATE_ENV = "null")),
    list(path = "missing.onnx", env = list(MIVELA_STUB_CREATE_ENV = NA)),
    list(path = "missing.onnx")
  ), env = c(MIVELA_STUB_API = "env"))
  expect_identical(child$output, list(c(made, "stub: ReleaseEnv"), made[1], made, character()))
  expect_identical(child$errors[[1]], builder_error("stub refuses telemetry"))
  # A null environment with a success status is a failure too.
  expect_identical(child$errors[[2]], builder_error("expected `environment` to not be null"))
  expect_identical(child$errors[3:4], rep(builder_error("stub has no sessions"), 2))
})

test_that("the runtime's telemetry is off before the environment is made, unless MIVELA_TELEMETRY is on", {
  stub <- stub_library()
  # MIVELA_TELEMETRY and ORT_DISABLE_TELEMETRY as set before the call; what the stub finds in
  # ORT_DISABLE_TELEMETRY when the environment is made, and which member is called then.
  cases <- list(
    list(wanted = NA, set = NA, found = "1", member = "DisableTelemetryEvents"),
    list(wanted = "on", set = NA, found = "(unset)", member = "EnableTelemetryEvents"),
    # The runtime's own switch, set by the user, is left as it is.
    list(wanted = "on", set = "1", found = "1", member = "EnableTelemetryEvents"),
    list(wanted = NA, set = "0", found = "1", member = "DisableTelemetryEvents"),
    list(wanted = "On", set = NA, found = "1", member = "DisableTelemetryEvents"),
    list(wanted = "1", set = NA, found = "1", member = "DisableTelemetryEvents"),
    list(wanted = "", set = NA, found = "1", member = "DisableTelemetryEvents")
  )
  # The stub refuses the telemetry call, so that each call makes the environment anew.
  calls <- lapply(cases, function(case) {
    list(path = "missing.onnx", env = list(ORT_DYLIB_PATH = stub, MIVELA_TELEMETRY = case$wanted,
                                           ORT_DISABLE_TELEMETRY = case$set))
  })
  child <- from_path_in_child(calls, env = c(MIVELA_STUB_API = "env", MIVELA_STUB_TELEMETRY = "fail"))
  expect_identical(child$output, lapply(cases, function(case) {
    c(env_made(telemetry_off = case$found), paste("stub:", case$member), "stub: ReleaseEnv")
  }))
  expect_identical(child$errors, rep(builder_error("stub refuses telemetry"), length(cases)))
})

test_that("the real runtime loads from the default place without a warning", {
  skip_without_runtime()
  tree <- runtime_tree(normalizePath(runtime_library()))
  model <- normalizePath(fixture("identity.onnx"))
  child <- from_path_in_child(list(
    list(path = model, env = list(R_LIBS_USER = tree)),
    list(path = "missing.onnx", env = list(R_LIBS_USER = tree))
  ), wd = empty_dir())
  expect_identical(child$output, list(character(), character()))
  expect_identical(child$errors[[1]], "created")
  expect_match(child$errors[[2]], "Failed to load model from missing.onnx", fixed = TRUE)
})

test_that("ORT_LOG=verbose makes the runtime log only when set before the first from_path", {
  skip_without_runtime()
  runtime <- normalizePath(runtime_library())
  model <- normalizePath(fixture("identity.onnx"))
  verbose_line <- "[V:onnxruntime:default"
  from_start <- from_path_in_child(list(list(path = model, env = list(ORT_DYLIB_PATH = runtime, ORT_LOG = "verbose"))))
  expect_identical(from_start$errors, "created")
  expect_identical(any(grepl(verbose_line, from_start$stderr, fixed = TRUE)), TRUE)

  later <- from_path_in_child(list(
    list(path = model, env = list(ORT_DYLIB_PATH = runtime)),
    list(path = model, env = list(ORT_LOG = "verbose"))
  ))
  expect_identical(later$errors, c("created", "created"))
  expect_identical(any(grepl(verbose_line, later$stderr, fixed = TRUE)), FALSE)
})
