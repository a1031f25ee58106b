# Shared by the reliability scripts (run from the repository root with the package installed):
# the probe into the loaded library, resident memory, fixture paths, and the closing line.

suppressPackageStartupMessages(library(mivela))

probe_path <- Sys.getenv("MIVELA_PROBE", "build/reliability/probe.so")
if (!file.exists(probe_path)) stop("build the probe first (make ", probe_path, ")")
dyn.load(probe_path)
mivela_so <- getLoadedDLLs()[["mivela"]][["path"]]

# c(registry = , sessions = , tensor_infos = , tensors = ): values the ProtectionRegistry keeps alive and
# live handles of each class, read inside the loaded library.
probe_counts <- function() .Call("mivela_probe_counts", mivela_so)
registry_size <- function() probe_counts()[["registry"]]

# Resident memory in MB after a full collection, so that garbage waiting for R does not count.
rss_after_gc <- function() {
  invisible(gc(full = TRUE))
  status <- readLines("/proc/self/status")
  as.numeric(sub("^VmRSS:\\s+([0-9]+) kB$", "\\1", grep("^VmRSS:", status, value = TRUE))) / 1024
}

# The twelve routines of the module by their R-level names, then the package's own by their names
# without "mivela_", as the package's routine table lists them, for calls that bypass the wrappers.
module_routines <- list(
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
  get_data_type = mivela:::wrap__TensorInfo__get_data_type
)
package_routine_args <- mivela:::package_routines()
names(package_routine_args) <- sub("^mivela_", "", names(package_routine_args))
routines <- c(module_routines, mget(paste0("mivela_", names(package_routine_args)), envir = asNamespace("mivela")))
names(routines) <- c(names(module_routines), names(package_routine_args))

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
