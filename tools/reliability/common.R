# Shared by the reliability scripts (run from the repository root with the package installed):
# the probe into the loaded library, resident memory, fixture paths, and the closing line.

suppressPackageStartupMessages(library(mivela))

probe_path <- Sys.getenv("MIVELA_PROBE", "build/reliability/probe.so")
if (!file.exists(probe_path)) stop("build the probe first (make ", probe_path, ")")
dyn.load(probe_path)
mivela_so <- getLoadedDLLs()[["mivela"]][["path"]]

# c(registry = , sessions = , tensor_infos = ): values the ProtectionRegistry keeps alive and
# live handles of each class, read inside the loaded library.
probe_counts <- function() .Call("mivela_probe_counts", mivela_so)
registry_size <- function() probe_counts()[["registry"]]

# Resident memory in MB after a full collection, so that garbage waiting for R does not count.
rss_after_gc <- function() {
  invisible(gc(full = TRUE))
  status <- readLines("/proc/self/status")
  as.numeric(sub("^VmRSS:\\s+([0-9]+) kB$", "\\1", grep("^VmRSS:", status, value = TRUE))) / 1024
}

# The twelve routines of the module by their R-level names, then the package's own, for calls
# that bypass the wrappers.
routines <- list(
  get_mivela_metadata = mivela:::wrap__get_mivela_metadata,
  make_mivela_wrappers = mivela:::wrap__make_mivela_wrappers,
  from_path = mivela:::wrap__RSession__from_path,
  get_input_info = mivela:::wrap__RSession__get_input_info,
  get_output_info = mivela:::wrap__RSession__get_output_info,
  get_providers = mivela:::wrap__RSession__get_providers,
  get_model_path = mivela:::wrap__RSession__get_model_path,
  run = mivela:::wrap__RSession__run,
  new = mivela:::wrap__TensorInfo__new,
  get_name = mivela:::wrap__TensorInfo__get_name,
  get_shape = mivela:::wrap__TensorInfo__get_shape,
  get_data_type = mivela:::wrap__TensorInfo__get_data_type,
  predict = mivela:::mivela_predict,
  tensor_table = mivela:::mivela_tensor_table,
  tensor_type = mivela:::mivela_tensor_type,
  # The package's own routines for the sessions of onnx_session().
  session_create = mivela:::mivela_session_create,
  session_restore = mivela:::mivela_session_restore,
  session_close = mivela:::mivela_session_close,
  session_state = mivela:::mivela_session_state,
  session_record = mivela:::mivela_session_record,
  session_settings = mivela:::mivela_session_settings,
  session_file = mivela:::mivela_session_file,
  session_file_stamp = mivela:::mivela_session_file_stamp,
  session_unloaded = mivela:::mivela_session_unloaded,
  session_key = mivela:::mivela_session_key,
  session_cached = mivela:::mivela_session_cached,
  session_cache = mivela:::mivela_session_cache,
  model_metadata = mivela:::mivela_model_metadata,
  thread_limit = mivela:::mivela_thread_limit,
  sha256 = mivela:::mivela_sha256,
  providers = mivela:::mivela_providers,
  provider_names = mivela:::mivela_provider_names,
  path_like_options = mivela:::mivela_path_like_options,
  config_keys = mivela:::mivela_config_keys,
  session_end_profiling = mivela:::mivela_session_end_profiling,
  external_locations = mivela:::mivela_external_locations,
  read_external_files = mivela:::mivela_read_external_files,
  dimension_symbols = mivela:::mivela_dimension_symbols,
  classifier_outputs = mivela:::mivela_classifier_outputs,
  model_file_facts = mivela:::mivela_model_file_facts
)

fixture <- function(name) {
  if (name %in% c("linear.onnx", "iris_tree.onnx", "token_embedding.onnx", "scaled.onnx")) {
    return(system.file("extdata", name, package = "mivela"))
  }
  file.path("tests", "testthat", "fixtures", name)
}

# `x` with a dim attribute set as it is: R's dim<- would refuse one that does not fit.
with_raw_dim <- function(x, dim) .Call("mivela_probe_with_raw_attribute", x, "dim", dim)

# A `[[` method for class `class`, defined in the global environment where run() looks it up.
set_global_subset <- function(class, method) assign(paste0("[[.", class), method, envir = globalenv())

# The closing line every target ends with; the exit status says whether anything was found.
finish <- function(passed, failed) {
  cat(sprintf("%d passed, %d failed\n", passed, failed))
  quit(save = "no", status = if (failed > 0) 1 else 0)
}
