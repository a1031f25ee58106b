# make check-gctorture: every routine's success path and its main errors, run() with numeric,
# string, classed and ALTREP inputs, and predict()'s routine with inputs and outputs of every
# element type and kind (its runs on the library's thread, one of them stopped by an interrupt),
# evaluated once normally and once with every routine call under
# gctorture(TRUE), where R collects garbage at every allocation. Proves that the library keeps
# every R value it holds protected across R's allocations: under torture the results are
# identical to the normal run, nothing crashes, and R reports no protection-stack imbalance.
#
# Usage: Rscript tools/reliability/gctorture.R          (the torture runs in a child process)

# predict()'s runs all cross to the library's thread here (its children inherit this), and one
# case is stopped by an interrupt, so that waiting for a run and asking R for its interrupt
# are tortured too.
Sys.setenv(MIVELA_INLINE_RUN_MS = "0")
source("tools/reliability/common.R")

# Every routine call goes through `call_routine`, which collects garbage at every allocation
# while the routine runs (in the child) and nowhere else: the arguments are made beforehand, and
# the R code around the calls is not the library's. `[[` methods that run() calls are tortured too.
torture <- FALSE
call_routine <- function(name, ...) {
  call <- as.call(c(list(as.name(".Call"), routines[[name]]),
                    lapply(list(...), function(a) if (is.language(a)) call("quote", a) else a)))
  if (torture) {
    gctorture(TRUE)
    on.exit(gctorture(FALSE))
  }
  eval(call)
}

# Handles become what they describe, so that two runs can be compared.
describe <- function(x) {
  if (inherits(x, "RSession")) {
    return(list(path = call_routine("get_model_path", x), providers = call_routine("get_providers", x),
                inputs = lapply(call_routine("get_input_info", x), describe),
                outputs = lapply(call_routine("get_output_info", x), describe),
                settings = call_routine("session_settings", x), file = call_routine("session_file", x)))
  }
  if (inherits(x, "onnx_tensor")) {
    return(list(facts = call_routine("tensor_facts", x), values = call_routine("tensor_values", x, TRUE, FALSE)))
  }
  if (is.list(x) && !is.object(x) && any(vapply(x, inherits, NA, "onnx_tensor"))) return(lapply(x, describe))
  if (identical(attr(x, "class"), "TensorInfo")) {
    return(list(name = call_routine("get_name", x), shape = call_routine("get_shape", x),
                type = call_routine("get_data_type", x)))
  }
  x
}
outcome <- function(expr) tryCatch(describe(eval(expr, globalenv())), error = function(e) paste("error:", conditionMessage(e)))

model <- function(file) call_routine("from_path", fixture(file))
run <- function(file, inputs) call_routine("run", model(file), inputs)
predict_with <- function(file, inputs, dims = NULL, outputs = NULL, reverse = TRUE, na_string = NULL, integer64 = FALSE,
                         run = NULL) {
  call_routine("predict", model(file), inputs, dims, outputs, reverse, na_string, integer64, run)
}
typed <- list(f64 = matrix(c(2^40 + 1, -0.5, NA, 3, 4, 5), 2), f16 = c(1 / 3, 65520, NA), bf16 = c(1 / 3, -3), i8 = c(-1L, 127L),
              i16 = c(-32768, 32767), i32 = c(.Machine$integer.max, 1L), i64 = matrix(c(2^31 + 1, -1, 2^53, 0, 1, 2), 2),
              u8 = as.raw(c(0, 255)), u16 = c(0L, 65535L), u32 = c(0, 2^32 - 1), u64 = c(0, 2^53),
              flag = matrix(c(TRUE, FALSE, FALSE, TRUE, TRUE, FALSE), 2), text = matrix(c("a", "\u00e9", "", "NA", "b", "c"), 2))
typed_types <- c(f64 = "Float64", f16 = "Float16", bf16 = "Bfloat16", i8 = "Int8", i16 = "Int16", i32 = "Int32", i64 = "Int64",
                 u8 = "Uint8", u16 = "Uint16", u32 = "Uint32", u64 = "Uint64", flag = "Bool", text = "String")
integer64 <- structure(c(9007199254740993, 0), class = "integer64")  # bits, not values: two odd 64-bit integers
set_global_subset("torture_list", function(x, i) .subset2(x, i))
set_global_subset("torture_refusing", function(x, i) stop("refused"))
classed <- function(x) structure(x, class = "torture_list")
with_dim <- function(x, dim) { dim(x) <- dim; x }

# Sessions of onnx_session(), from the record R builds for them.
session_options <- list(threads = 1L, optimization = "basic", arena = FALSE, memory_pattern = TRUE,
                        inter_op_threads = NA_integer_, execution_mode = "sequential", dimensions = c(n = 4))
record_of <- function(bytes, ...) {
  list(model = bytes, file = NA_character_, hash = digest::digest(bytes, algo = "sha256", serialize = FALSE),
       size = length(bytes), options = utils::modifyList(session_options, list(...)), closed = FALSE)
}
file_bytes <- function(file) readBin(fixture(file), "raw", 1e6)
made <- function(file, ...) call_routine("session_create", record_of(file_bytes(file), ...), 2L, NULL, NULL, NULL)
arrived <- function(file) unserialize(serialize(made(file), NULL))
# What R chooses for the options a record leaves to the process (threads and spinning).
chosen_defaults <- list(threads = 1L, spinning = FALSE, from = "GC torture")
restored <- function(file) call_routine("session_restore", arrived(file), chosen_defaults, 2L)
closed <- function(session) {
  call_routine("session_close", session)
  list(state = call_routine("session_state", session), record = call_routine("session_record", session))
}

# predict()'s routine on a run of many seconds, which an interrupt this process sends itself
# a second in must stop: R's interrupt condition, and the registry as it was.
interrupted_predict <- function() {
  session <- model("long_loop.onnx")
  before <- registry_size()
  system2("sh", c("-c", shQuote(sprintf("sleep 1; kill -INT %d", Sys.getpid()))), wait = FALSE)
  caught <- tryCatch(call_routine("predict", session, 1e5, NULL, NULL, TRUE, NULL, FALSE, NULL), interrupt = function(i) class(i))
  list(caught = caught, registry_kept = registry_size() == before)
}

cases <- list(
  metadata = quote(call_routine("get_mivela_metadata")),
  session_create = quote(made("escaped_dims.onnx")),
  session_create_path = quote(call_routine("session_create", list(model = NULL, file = normalizePath(fixture("many_types.onnx")),
    hash = NA_character_, size = NA_real_, options = session_options, closed = FALSE), chosen_defaults, NULL, NULL, NULL)),
  session_create_not_model = quote(call_routine("session_create", record_of(as.raw(1:40)), chosen_defaults, NULL, NULL, NULL)),
  session_create_truncated = quote(call_routine("session_create", record_of(file_bytes("mlp.onnx")[1:3000]), chosen_defaults, NULL, NULL, NULL)),
  session_create_damaged = quote(call_routine("session_create", list(model = raw(3), options = 1), chosen_defaults, NULL, NULL, NULL)),
  session_create_bad_option = quote(call_routine("session_create", record_of(raw(3), execution_mode = "later"), chosen_defaults, NULL, NULL, NULL)),
  session_create_options = quote(made("identity.onnx", providers = list(list(name = "XNNPACK", options = c(a = "1"))),
    log_level = "fatal", log_id = "torture", spinning = FALSE, config = c(session.set_denormal_as_zero = "1"))),
  # Each process has a temporary folder of its own: only the names of the files are compared.
  session_create_profiled = quote(basename(unlist(call_routine("session_settings", call_routine("session_create",
    record_of(file_bytes("identity.onnx")), 1L, NULL, file.path(tempdir(), "torture"),
    file.path(tempdir(), c("torture-pending.onnx", "torture.onnx"))))[c("profile", "save_optimized")]))),
  session_create_path_option = quote(made("identity.onnx", providers = list(list(name = "QNN", options = c(dir = "/x"))))),
  providers = quote(call_routine("providers")),
  path_like_options = quote(call_routine("path_like_options", c("cache_dir", "threads"), c("x", "2"))),
  session_restore = quote(restored("identity.onnx")),
  session_restore_again = quote(restored("identity.onnx")),
  session_restore_dead = quote(call_routine("session_restore", unserialize(serialize(model("identity.onnx"), NULL)), chosen_defaults, 2L)),
  session_close = quote(closed(made("add_mul.onnx"))),
  session_close_arrived = quote(closed(arrived("add_mul.onnx"))),
  session_close_path = quote(closed(model("add_mul.onnx"))),
  session_state = quote(call_routine("session_state", arrived("identity.onnx"))),
  session_cache = quote(call_routine("session_cache", TRUE)$model),
  session_file_stamp = quote(call_routine("session_file_stamp", model("identity.onnx"))),
  session_file_stamp_bytes = quote(call_routine("session_file_stamp", made("identity.onnx"))),
  session_unloaded = quote(call_routine("session_restore", call_routine("session_unloaded", record_of(file_bytes("add_mul.onnx"))), chosen_defaults, 2L)),
  session_unloaded_closed = quote(call_routine("session_unloaded", utils::modifyList(record_of(raw(3)), list(closed = TRUE)))),
  model_metadata = quote(call_routine("model_metadata", made("described.onnx"))),
  model_metadata_wrong = quote(call_routine("model_metadata", call_routine("new", "x", 1L, "t"))),
  wrappers = quote(call_routine("make_mivela_wrappers", TRUE, "mivela")),
  wrappers_by_name = quote(call_routine("make_mivela_wrappers", FALSE, as.name("pkg"))),
  wrappers_na = quote(call_routine("make_mivela_wrappers", NA, "mivela")),
  from_path = quote(model("escaped_dims.onnx")),
  from_path_types = quote(model("many_types.onnx")),
  from_path_missing = quote(call_routine("from_path", "no/such/model.onnx")),
  from_path_invalid = quote(model("not_a_model.onnx")),
  from_path_two_texts = quote(call_routine("from_path", c("a", "b"))),
  from_path_deferred = quote(call_routine("from_path", as.character(7:7))),
  tensor_info = quote(call_routine("new", "t\u00e9", c(1L, NA, -1L), "Float32")),
  tensor_info_altrep = quote(call_routine("new", as.name("sym"), 1:4, "")),
  tensor_info_factor = quote(call_routine("new", "f", factor(c("b", "a")), "x")),
  tensor_info_doubles = quote(call_routine("new", "x", c(1, 2), "t")),
  wrong_class = quote(call_routine("get_model_path", call_routine("new", "x", 1L, "t"))),
  stale_handle = quote(call_routine("get_providers", unserialize(serialize(model("identity.onnx"), NULL)))),
  not_pointer = quote(call_routine("get_name", "x")),
  run_doubles = quote(run("add_mul.onnx", list(a = matrix(c(1.5, NA, 1e300, -0, 2, 3), 2), b = matrix(1, 2, 3)))),
  run_integers = quote(run("linear.onnx", list(x = matrix(c(1L, NA, 16777217L, 4L, 5L, 6L), 2)))),
  run_strings = quote(run("string_input.onnx", list(words = c("a", NA, "", "b", "\u00e9")))),
  run_mixed = quote(run("mixed_inputs.onnx", list(words = c("b", "a"), x = 1:3))),
  run_data_frame = quote(run("mixed_inputs.onnx", data.frame(words = c("a", "zz", "b"), x = c(1, 2, 3)))),
  run_classed = quote(run("add_mul.onnx", classed(list(b = matrix(2, 1, 3), a = matrix(1:3, 1))))),
  run_factor = quote(run("identity.onnx", list(x = factor(c("x", "y", "x"))))),
  run_compact = quote(run("add_mul.onnx", list(a = with_dim(.Internal(wrap_meta(1:6, 0L, 0L)), 2:3),
                                               b = with_dim(as.numeric(1:6), 2:3)))),
  run_deferred = quote(run("mixed_inputs.onnx", list(words = as.character(1:3), x = as.numeric(1:4)))),
  run_deferred_names = quote(run("identity.onnx", setNames(list(1, 2), as.character(1:2)))),
  run_rank0 = quote(run("rank0.onnx", list(x = c(1, 2, 3.5)))),
  run_double_output = quote(run("double_output.onnx", list(x = c(0.1, 2)))),
  run_no_data = quote(run("identity.onnx", NULL)),
  session_run = quote(call_routine("session_run", model("add_mul.onnx"),
                                   list2env(list(inputs = list(a = matrix(1, 2, 3), b = matrix(2, 2, 3)))))),
  session_run_refused = quote(call_routine("session_run", model("identity.onnx"), list2env(list(inputs = list(z = 1))))),
  session_run_left_to_r = quote(call_routine("session_run", model("identity.onnx"), new.env())),
  raise_module_text = quote(call_routine("raise_module_text", "Input validation failed: \u00e9")),
  run_unnamed = quote(run("identity.onnx", list(1, 2))),
  run_required = quote(run("add_mul.onnx", list(z = 1, a = 1))),
  run_unexpected = quote(run("identity.onnx", list(x = 1, z = 2))),
  run_not_numeric = quote(run("identity.onnx", list(x = TRUE))),
  run_refusing = quote(run("identity.onnx", structure(list(x = 1), class = "torture_refusing"))),
  run_length = quote(run("identity.onnx", list(x = with_raw_dim(c(11L, 12L, 13L), c(2L, 2L))))),
  run_overflow = quote(run("identity.onnx", list(x = array(numeric(0), c(0L, rep(.Machine$integer.max, 3)))))),
  run_inference = quote(run("int64_input.onnx", list(x = 1:3))),
  run_int64_output = quote(run("int64_output.onnx", list(x = c(1.5, 2)))),
  run_map_output = quote(run("map_output.onnx", list(x = matrix(1, 1, 3)))),
  run_empty_optional = quote(run("empty_optional.onnx", list(x = 1))),
  run_no_inputs = quote(run("no_inputs.onnx", list(x = 1))),
  run_not_list = quote(run("identity.onnx", 1L)),
  predict_every_type = quote(predict_with("typed_identity.onnx", typed)),
  predict_storage = quote(predict_with("typed_identity.onnx", typed, reverse = FALSE)),
  predict_computed = quote(predict_with("typed_compute.onnx", list(i64 = c(2^53 - 1, -1), f64 = 1, flag = c(TRUE, FALSE), u8 = 1L, i32 = 1L,
                                                                   f16 = 0.1, text = c("a", NA)), na_string = "z")),
  predict_integer64 = quote(predict_with("typed_compute.onnx", list(i64 = integer64, f64 = 1, flag = TRUE, u8 = 1L, i32 = 1L,
                                                                    f16 = 0.1, text = "a"), integer64 = TRUE)),
  predict_classifier = quote(predict_with("iris_tree.onnx", as.matrix(iris[c(1, 51, 120), 1:4]))),
  predict_tokens = quote(predict_with("token_embedding.onnx", list(input_ids = matrix(1:6, 2), attention_mask = matrix(1L, 2, 3)))),
  predict_rank0 = quote(predict_with("streaming_state.onnx", list(audio = matrix(0.5, 1, 4), state = array(1, c(2, 1, 4)), sr = 8000L),
                                     dims = list(NULL, NULL, integer()))),
  predict_columns = quote(predict_with("tabular_columns.onnx", data.frame(sepal_length = 1:2, sepal_width = 2:3, species = c("setosa", NA)),
                                       dims = list(c(2, 1), c(2, 1), c(2, 1)), na_string = "virginica")),
  predict_sequence = quote(predict_with("sequence_output.onnx", list(x = c(1.5, 2)), outputs = "parts")),
  predict_empty_optional = quote(predict_with("empty_optional.onnx", c(1, 2))),
  predict_compact = quote(predict_with("nchw_conv.onnx", list(x = with_dim(as.numeric(1:48), c(2L, 2L, 3L, 4L))))),
  predict_refused_value = quote(predict_with("typed_compute.onnx", list(i64 = c(1, 2.5), f64 = 1, flag = TRUE, u8 = 1L, i32 = 1L, f16 = 1, text = "a"))),
  predict_beyond_double = quote(predict_with("int64_output.onnx", 2^60)),
  predict_unknown_output = quote(predict_with("identity.onnx", list(x = 1), outputs = "nope")),
  predict_map_input = quote(predict_with("map_input.onnx", list(features = 1))),
  predict_interrupted = quote(interrupted_predict()),
  predict_sequence_input = quote(predict_with("sequence_length.onnx", list(parts = list(matrix(1, 1, 2), matrix(2:5, 2, 2))),
                                              dims = list(list(c(1, 2), NULL)))),
  predict_sequence_refused = quote(predict_with("sequence_at.onnx", list(parts = list(1:2, c(1, NA)), position = 0))),
  predict_map_text_keys = quote(predict_with("map_input.onnx", list(features = list(keys = c("a", "zz", "b"), values = c(1, 2, 3))))),
  predict_map_int_keys = quote(predict_with("int_map_input.onnx", list(features = list(keys = c(7, 11), values = c(0.5, 2))))),
  predict_map_bad_keys = quote(predict_with("int_map_input.onnx", list(features = list(keys = c(7, 1.5), values = c(0.5, 2))))),
  predict_sequence_of_maps = quote(predict_with("sequence_of_maps_input.onnx", list(records = list(1), x = c(1, 2)))),
  predict_initializers = quote(predict_with("scaled.onnx", list(x = matrix(1, 2, 3)),
                                            run = list(60, "tortured", list(scale = 3L, offset = c(1, 2, 3))))),
  predict_unknown_initializer = quote(predict_with("scaled.onnx", list(x = matrix(1, 2, 3)), run = list(NULL, NULL, list(bias = 1)))),
  predict_time_up = quote(predict_with("identity.onnx", list(x = 1), run = list(0, NULL, NULL))),
  model_file_facts = quote(call_routine("model_file_facts", file_bytes("versioned.onnx"))),
  tensor_table_initializers = quote(call_routine("tensor_table", model("scaled.onnx"))),
  predict_overflow_warning = quote(predict_with("identity.onnx", c(1, 1e300, -1e39))),
  predict_nul_text = quote(predict_with("string_with_nul.onnx", 1)),
  predict_undeclared_shape = quote(predict_with("shape_of_undeclared.onnx", 5)),
  sha256 = quote(call_routine("sha256", as.raw(0:255))),
  # The shapes that newdata's dims are checked against before anything is converted.
  input_shapes = quote(call_routine("input_shapes", model("token_embedding.onnx"), list(c(2L, 3L), c(2L, 4L)))),
  input_shapes_batch = quote(call_routine("input_shapes", model("fixed_batch_3.onnx"), list(c(7, 2)))),
  input_shapes_refused = quote(call_routine("input_shapes", model("identity.onnx"), list("a"))),
  # onnx_tensors in place of their dims: one that fits, one closed.
  input_shapes_tensors = quote({
    ids <- call_routine("tensor_make", matrix(1, 2, 3), "Int64", c(2, 3), NULL)[[1]]
    mask <- call_routine("tensor_make", matrix(1, 2, 3), "Int64", c(2, 3), NULL)[[1]]
    fitted <- call_routine("input_shapes", model("token_embedding.onnx"), list(ids, c(2L, 3L)))
    call_routine("tensor_close", mask)
    list(fitted, call_routine("input_shapes", model("token_embedding.onnx"), list(ids, mask)))
  }),
  shapes_fit_as_known = quote({
    ids <- call_routine("tensor_make", matrix(1, 2, 3), "Int64", c(2, 3), NULL)[[1]]
    list(call_routine("shapes_fit_as_known", model("token_embedding.onnx"), list(ids, c(2L, 3L)), NULL),
         call_routine("shapes_fit_as_known", model("token_embedding.onnx"), list(ids, c(2L, 4L)), NULL),
         call_routine("shapes_fit_as_known", model("fixed_batch_3.onnx"), list(c(7, 2)), 3),
         call_routine("shapes_fit_as_known", model("identity.onnx"), list("a"), NULL))
  }),
  shape_fits = quote(call_routine("shape_fits", model("scaled.onnx"), "offset", 3L)),
  shape_fits_sequence = quote(call_routine("shape_fits", model("sequence_length.onnx"), "parts", c(2, 3))),
  input_key = quote(call_routine("input_key", list(a = matrix(1, 2, 3), b = factor("x"), c = 1:3))),
  input_key_none = quote(call_routine("input_key", list(a = data.frame(x = 1)))),
  # The HTTP API's own: a body's bytes scanned, numbers and rows written as JSON.
  body_scan = quote(call_routine("body_scan", charToRaw('[{"a": [1, 12345678901], "b": "x\\"y"}]'))),
  body_scan_refused = quote(call_routine("body_scan", "not raw")),
  number_texts = quote(call_routine("number_texts", c(0.1, 1e300, -5e-324, NaN), FALSE)),
  json_rows = quote(call_routine("json_rows", c("1", "2", "3", "4"), 2L, c("a", "b"))),
  json_object = quote(call_routine("json_object", c('"m":', '"v":', '"t":'),
                                   list(matrix(c(0.5, 2, NA, 4), 2, dimnames = list(NULL, c("a", "b"))), c(1, 2), "[true]"),
                                   c(1L, 0L, 0L), list(c('"a":', '"b":'), NULL, NULL))),
  json_object_refused = quote(call_routine("json_object", '"m":', list(array(1, c(1, 1, 1))), 0L, list(NULL))),
  thread_limit = quote(call_routine("thread_limit")),
  external_locations = quote(call_routine("external_locations", file_bytes("external/ext.onnx"), NULL)),
  external_read = quote(call_routine("read_external_files", fixture("external"), c("ext.bin", "constant.bin"), TRUE)),
  external_outside = quote(call_routine("read_external_files", fixture("external"), "../outside.bin", TRUE)),
  read_file = quote(call_routine("read_file", fixture("add_mul.onnx"))),
  read_file_missing = quote(call_routine("read_file", fixture("missing.onnx"))),
  # The load varies between calls: what is compared is the reading's form.
  machine_load = quote(lapply(call_routine("machine_load"), typeof)),
  server_available = quote(call_routine("server_available")),
  server_state_none = quote(call_routine("server_state", NULL)),
  server_serving = quote(call_routine("server_serving", model("identity.onnx"))),
  server_start_refused = quote(call_routine("server_start", model("identity.onnx"),
    list(inputs = list(name = "x", element_type = "Float32", dims = list("4"), shown = "x")), list())),
  dimension_symbols = quote(call_routine("dimension_symbols", file_bytes("add_mul.onnx"))),
  classifier_outputs = quote(call_routine("classifier_outputs", file_bytes("tree_text_classifier.onnx"))),
  # A session that loads the classifier without its ZipMap builds the maps' matrix from the tensor.
  predict_zipmap_dropped = quote(call_routine("predict", made("tree_text_classifier.onnx",
    dimensions = stats::setNames(numeric(), character())), matrix(c(0, 1, -1, 0.5), 2), NULL, NULL, TRUE, NULL, FALSE, NULL)),
  session_external = quote(call_routine("session_create", utils::modifyList(record_of(file_bytes("external/ext.onnx")),
    list(external = list(ext.bin = file_bytes("external/ext.bin")))), chosen_defaults, NULL, NULL, NULL)),
  # Chunks' model key, and the session a worker finds by it (its own, made from the same bytes).
  session_key = quote(call_routine("session_key", made("identity.onnx"))),
  session_cached = quote({
    restored("identity.onnx")  # loads it into this process's cache with one thread
    key <- call_routine("session_key", made("identity.onnx"))
    found <- call_routine("session_cached", key, session_options, chosen_defaults)
    list(found = !is.null(found$session), warnings = found$warnings)
  }),
  session_threads_limited = quote(call_routine("session_restore", call_routine("session_unloaded",
    record_of(file_bytes("identity.onnx"), threads = 100000L)), chosen_defaults, 2L)),
  tensor_table = quote(call_routine("tensor_table", model("map_output.onnx"))),
  tensor_type = quote(call_routine("tensor_type", call_routine("get_output_info", model("optional_output.onnx"))[[2]])),
  tensor_type_made_in_r = quote(call_routine("tensor_type", call_routine("new", "x", 1L, "t"))),
  # onnx_tensor()s of every element type, kept from runs, given to runs, and refused.
  onnx_tensors = quote(lapply(names(typed), function(name) {
    value <- typed[[name]]
    call_routine("tensor_make", value, typed_types[[name]], as.double(if (is.null(dim(value))) length(value) else dim(value)), "z")[[1]]
  })),
  onnx_tensor_refused = quote(call_routine("tensor_make", c(1, NA), "Int64", 2, NULL)),
  onnx_tensor_bad_type = quote(call_routine("tensor_make", 1, "Complex64", 1, NULL)),
  onnx_tensor_bad_dims = quote(call_routine("tensor_make", 1:6, "Int32", c(4, 2), NULL)),
  onnx_tensor_warning = quote(call_routine("tensor_make", c(1, 1e300), "Float32", 2, NULL)[[2]]),
  predict_tensor_inputs = quote(predict_with("streaming_state.onnx", list(audio = matrix(0.5, 1, 4),
    state = call_routine("tensor_make", array(1, c(2, 1, 4)), "Float32", c(2, 1, 4), NULL)[[1]],
    sr = call_routine("tensor_make", 8000L, "Int64", numeric(), NULL)[[1]]))),
  predict_tensor_wrong_type = quote(predict_with("streaming_state.onnx", list(audio = matrix(0.5, 1, 4),
    state = call_routine("tensor_make", array(1L, c(2, 1, 4)), "Int32", c(2, 1, 4), NULL)[[1]], sr = 8000L),
    dims = list(NULL, NULL, integer()))),
  predict_tensors = quote(call_routine("predict_tensors", model("typed_identity.onnx"), typed, NULL, NULL, TRUE, NULL, FALSE,
                                       NULL, paste0(setdiff(names(typed), "text"), "_out"))),
  predict_tensors_not_tensor = quote(call_routine("predict_tensors", model("sequence_output.onnx"), list(x = c(1.5, 2)), NULL,
                                                  NULL, TRUE, NULL, FALSE, NULL, "parts")),
  tensor_session_closed = quote({
    session <- model("streaming_state.onnx")
    kept <- call_routine("predict_tensors", session, list(audio = matrix(0.5, 1, 4), state = array(1, c(2, 1, 4)), sr = 8000L),
                         list(NULL, NULL, integer()), NULL, TRUE, NULL, FALSE, NULL, "state_out")$state_out
    call_routine("session_close", session)
    call_routine("tensor_values", kept, TRUE, FALSE)
  }),
  tensor_closed = quote({
    tensor <- call_routine("tensor_make", array(1, c(2, 3)), "Float32", c(2, 3), NULL)[[1]]
    call_routine("tensor_close", tensor)
    call_routine("tensor_close", tensor)
    list(call_routine("tensor_facts", tensor), call_routine("tensor_values", tensor, TRUE, FALSE))
  }),
  tensor_collection = quote(list(call_routine("tensor_collection", FALSE), call_routine("tensor_collection", TRUE),
                                 call_routine("tensor_collection", NA))),
  tensor_arrived = quote(call_routine("tensor_values", unserialize(serialize(call_routine("tensor_make", 1, "Float32", 1, NULL)[[1]],
                                                                            NULL, version = 2)), TRUE, FALSE)),
  tensor_saved = quote({
    tensor <- call_routine("tensor_make", 1, "Float32", 1, NULL)[[1]]
    if (torture) gctorture(TRUE)
    refused <- tryCatch(serialize(tensor, NULL), mivela_tensor_error = function(e) class(e))
    gctorture(FALSE)
    refused
  })
)

# The child: evaluates the cases from `first` on with torture, each result saved as it comes,
# so that a crash names its case and the parent can go on after it.
torture_child <- function(first, dir) {
  for (i in seq(first, length(cases))) {
    torture <<- TRUE
    result <- outcome(cases[[i]])
    saveRDS(result, file.path(dir, sprintf("%03d.rds", i)))
  }
}

# Outcomes known beforehand: a case that gave another one without torture failed already.
known <- list(predict_interrupted = list(caught = c("interrupt", "condition"), registry_kept = TRUE))

parent <- function() {
  started <- proc.time()[["elapsed"]]
  expected <- lapply(cases, outcome)
  wrong <- names(known)[!mapply(identical, expected[names(known)], known)]
  for (name in wrong) cat("  WRONG without torture:", name, "\n")
  dir <- tempfile("torture")
  dir.create(dir)
  err <- file.path(dir, "stderr")
  crashed <- character()
  first <- 1
  while (first <= length(cases)) {
    status <- system2("Rscript", c("tools/reliability/gctorture.R", "--child", first, dir), stdout = "", stderr = err)
    done <- as.integer(sub("\\.rds$", "", list.files(dir, "\\.rds$")))
    last <- if (length(done)) max(done) else 0
    if (status == 0 && last == length(cases)) break
    crashed <- c(crashed, names(cases)[[last + 1]])
    cat(sprintf("  CRASH (exit status %d) under torture in case %s\n", status, names(cases)[[last + 1]]))
    cat(paste0("    | ", tail(readLines(err), 8)), sep = "\n")
    first <- last + 2
  }
  passed <- 0
  failed <- length(crashed) + length(wrong)
  for (i in seq_along(cases)) {
    file <- file.path(dir, sprintf("%03d.rds", i))
    if (!file.exists(file)) next
    if (identical(readRDS(file), expected[[i]])) {
      passed <- passed + 1
    } else {
      failed <- failed + 1
      cat("  DIFFERS under torture:", names(cases)[[i]], "\n")
    }
  }
  imbalance <- grep("stack imbalance|protect\\(\\)", readLines(err), value = TRUE)
  for (line in imbalance) cat("  R reported:", line, "\n")
  failed <- failed + length(imbalance)
  cat(sprintf("gctorture: %d cases, %d identical under torture, %d crashed, %d protection-stack reports, %.0f s\n",
              length(cases), passed, length(crashed), length(imbalance), proc.time()[["elapsed"]] - started))
  finish(passed, failed)
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1 && args[[1]] == "--child") torture_child(as.integer(args[[2]]), args[[3]]) else parent()
