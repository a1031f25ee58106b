# The fuzz target's generator: one table of R values, one table of routines with what each
# argument is usually given, and the checks every outcome must pass. Sourced by fuzz.R.
# Every call is generated from its own seed, so that one call can be replayed alone.

source("tools/reliability/common.R")

call_seed <- function(batch_seed, call) batch_seed * 100000 + call

# Large enough that expanding it fails under the children's memory cap. Vectors longer than
# R's 32-bit limit come only with an address-space cap, which keeps C++ from filling RAM.
large_length <- 5e7
long_vectors <- !nzchar(Sys.getenv("MIVELA_FUZZ_NO_AS_LIMIT"))

pick <- function(x) x[[sample.int(length(x), 1)]]
chance <- function(p) runif(1) < p
len <- function() sample(0:3, 1)

latin1_text <- function() {
  text <- rawToChar(as.raw(c(0x63, 0x61, 0x66, 0xe9)))
  Encoding(text) <- "latin1"
  text
}
texts <- list(
  function() "", function() "x", function() "a", function() "words", function() NA_character_, function() "NA",
  function() "\u00e9t\u00e9 \U0001F600", latin1_text, function() rawToChar(as.raw(c(0xff, 0xfe, 0x41))),
  function() "%s%n%d%%", function() "quote\" back\\slash\ttab\nline", function() strrep("long", 250000),
  function() "mivela::RSession", function() "Float32", function() "x[[1]]"
)
text <- function() pick(texts)()

# Model paths of every kind the file system offers, beside the fixtures.
paths <- function() c(
  fixture_paths, "no/such/model.onnx", "", ".", "/", "/etc", "/dev/null", "/dev/zero", "/dev/urandom",
  "/proc/self/status", "~/no-such-model.onnx", paste0(strrep("d/", 3000), "m.onnx"),
  rawToChar(as.raw(c(0x2f, 0x74, 0x6d, 0x70, 0x2f, 0xff, 0x2e, 0x6f, 0x6e, 0x6e, 0x78))),
  file.path(getwd(), fixture_paths[[1]]), fixture("not_a_model.onnx")
)
fixture_files <- c("identity.onnx", "add_mul.onnx", "no_inputs.onnx", "rank0.onnx", "fixed_1x3.onnx", "int64_input.onnx",
                   "int64_output.onnx", "double_output.onnx", "string_input.onnx", "mixed_inputs.onnx",
                   "sequence_output.onnx", "map_output.onnx", "optional_output.onnx", "empty_optional.onnx",
                   "escaped_dims.onnx", "many_types.onnx", "mlp.onnx",
                   # every element type in and out, and the kinds of values predict() returns
                   "typed_identity.onnx", "typed_compute.onnx", "iris_tree.onnx", "token_embedding.onnx",
                   "streaming_state.onnx", "tabular_columns.onnx", "fixed_batch_3.onnx", "string_column.onnx",
                   "map_input.onnx", "sequence_input.onnx",
                   # sequences of tensors, maps with Int64 keys, initializers a run overrides
                   "sequence_length.onnx", "sequence_at.onnx", "int_map_input.onnx", "scaled.onnx")
fixture_paths <- vapply(fixture_files, fixture, "", USE.NAMES = FALSE)

# Every R type that R code can hold, at lengths 0 to 3, with NA and the odd numbers.
atoms <- list(
  null = function() NULL,
  logical = function() sample(c(TRUE, FALSE, NA), len(), TRUE),
  integer = function() sample(c(-2L, 0L, 1L, 3L, NA, .Machine$integer.max, -.Machine$integer.max), len(), TRUE),
  double = function() sample(c(0, -0, 1.5, -1, NA, NaN, Inf, -Inf, 1e300, 5e-324, 2^31, 3), len(), TRUE),
  complex = function() complex(real = runif(len()), imaginary = 1),
  raw = function() as.raw(sample(0:255, len(), TRUE)),
  character = function() vapply(seq_len(len()), function(i) text(), ""),
  one_text = text,
  symbol = function() as.name(pick(c("x", "a", "words", "[[", "T"))),
  pairlist = function() as.pairlist(list(a = 1, b = "x")),
  closure = function() function(x, i) NULL,
  builtin = function() sum,
  special = function() `if`,
  environment = function() new.env(),
  language = function() quote(f(x, 1)),
  expression = function() expression(1, x),
  bytecode = function() compiler::compile(quote(1 + 1)),
  s4 = function() methods::new("FuzzS4", x = 1),
  factor = function() factor(sample(c("x", "y", NA), len(), TRUE)),
  matrix = function() matrix(as.double(seq_len(6)), 2),
  int_array = function() array(1:24, 2:4),
  empty_array = function() array(numeric(0), c(0L, 3L)),
  overflow_array = function() array(numeric(0), c(0L, .Machine$integer.max, .Machine$integer.max, .Machine$integer.max)),
  # dims that dim<- refuses: not fitting the length, negative, NA, doubles, text, empty
  raw_dims = function() {
    with_raw_dim(sample(c(1, 2.5, NA), len(), TRUE),
                 pick(list(c(2L, 2L), c(-1L, 3L), c(NA, 1L), c(1.5, 2), "2", integer(), c(0L, 5L), 2e9)))
  },
  data_frame = function() data.frame(x = c(1, 2), words = c("a", "b")),
  compact_ints = function() seq_len(len() + 1),
  compact_doubles = function() as.numeric(seq_len(3)),
  deferred_texts = function() as.character(seq_len(3)),
  wrapper = function() .Internal(wrap_meta(c(1.5, 2.5), 0L, 0L)),
  wrapped_matrix = function() { x <- .Internal(wrap_meta(1:6, 0L, 0L)); dim(x) <- 2:3; x },
  large_ints = function() seq_len(large_length),
  large_doubles = function() as.numeric(seq_len(large_length)),
  large_texts = function() as.character(seq_len(large_length)),
  large_wrapper = function() .Internal(wrap_meta(seq_len(large_length), 0L, 0L)),
  long_doubles = function() if (long_vectors) seq(1, 3e9) else 1:2,
  long_texts = function() if (long_vectors) as.character(seq(1, 3e9)) else "x",
  # Numbers at the limits of every element type predict() converts to, and 64-bit integers.
  limit_doubles = function() sample(limit_doubles, len(), TRUE),
  limit_ints = function() sample(limit_ints, len(), TRUE),
  limit_matrix = function() matrix(sample(limit_doubles, 6, TRUE), sample(1:3, 1), 6)[, 1:2, drop = FALSE],
  integer64 = function() integer64_value(),
  odd_factor = function() structure(sample(c(0L, 1L, 5L, NA, -1L), len(), TRUE), levels = c("a", NA), class = "factor"),
  text_matrix = function() matrix(sample(c("a", NA, "", "\u00e9", "NA"), 6, TRUE), 2),
  logical_matrix = function() matrix(sample(c(TRUE, FALSE, NA), 6, TRUE), 3)
)

limit_doubles <- c(2^63, -2^63, 2^64, 2^53, 2^53 + 2, 2^31, -2^31 - 1, 2^32 - 1, 2^32, 127.5, -129, 255, 256, 65504,
                   65520, 2^-24, 2^-25, 1e-320, -0, NaN, NA, Inf, -Inf, 1.5, 3.4028235e38, 1e39)
limit_ints <- c(.Machine$integer.max, -.Machine$integer.max, NA, 0L, -1L, 127L, -128L, 255L, 256L, 32767L, -32768L,
                65535L, 65536L)
# integer64 keeps 64-bit integers in a double vector; its NA is the smallest one. Any double's
# bits make one, and bit64 makes those at the limits.
integer64_value <- function() {
  if (chance(0.5) && requireNamespace("bit64", quietly = TRUE)) {
    return(bit64::as.integer64(sample(c("9223372036854775807", "-9223372036854775807", NA, "0", "9007199254740993", "-1"),
                                      len(), TRUE)))
  }
  structure(sample(c(1.5, NaN, -Inf, 5e-324, 0), len(), TRUE), class = "integer64")
}
# The large ones expand to hundreds of MB at best, so they come rarely.
atom_weights <- ifelse(grepl("^(large|long)_", names(atoms)), 0.04, 1)

# Handles of both classes, a session whose handle came back from a saved workspace, and
# external pointers this library did not make.
make_pools <- function(seed) {
  set.seed(seed)
  methods::setClass("FuzzS4", representation(x = "numeric"), where = globalenv())
  sessions <- lapply(fixture_paths, function(p) RSession$from_path(p))
  infos <- c(unlist(lapply(sessions, function(s) c(s$get_input_info(), s$get_output_info())), recursive = FALSE),
             list(TensorInfo$new("x", c(1L, NA), "Float32")))
  list(
    sessions = sessions,
    infos = infos,
    foreign = list(methods::new("externalptr"), getNativeSymbolInfo("mivela_probe_counts")$address,
                   unserialize(serialize(sessions[[1]], NULL)), unserialize(serialize(infos[[1]], NULL)),
                   structure(RSession$from_path(fixture_paths[[1]]), class = "TensorInfo"))
  )
}

handle <- function(pools) {
  switch(sample.int(3, 1, prob = c(0.45, 0.45, 0.1)), pick(pools$sessions), pick(pools$infos), pick(pools$foreign))
}

# Classes whose `[[` method run() meets when it fetches elements: ones that fail in every way
# R offers, and ones that return odd values.
odd_subsets <- list(
  fuzz_fails = function(x, i) stop("refused by [[ method"),
  fuzz_fails_classed = function(x, i) stop(errorCondition("classed refusal", class = "fuzz_condition")),
  fuzz_aborts = function(x, i) invokeRestart("abort"),
  fuzz_no_restart = function(x, i) invokeRestart("fuzz_restart_that_is_not_there"),
  fuzz_null = function(x, i) NULL,
  fuzz_environment = function(x, i) globalenv(),
  fuzz_itself = function(x, i) x,
  fuzz_deep = function(x, i) list(list(list(1))),
  fuzz_large = function(x, i) seq_len(large_length),
  fuzz_collects = function(x, i) { gc(); .subset2(x, i) },
  fuzz_reenters = function(x, i) {
    .Call(routines$run, attr(x, "session"), list(x = c(1, 2)))
    .subset2(x, i)
  }
)
for (class in names(odd_subsets)) set_global_subset(class, odd_subsets[[class]])

# A global `[[` that run() finds instead of base R's: failing, not a function, or a binding
# that fails when read. Undone after the call.
global_subsets <- list(
  failing = function(x, i) stop("global [[ refuses"),
  not_a_function = 42,
  failing_binding = "active"
)
with_global_subset <- function(kind, code) {
  if (is.null(kind)) return(force(code))
  if (identical(global_subsets[[kind]], "active")) {
    makeActiveBinding("[[", function() stop("active [[ refuses"), globalenv())
  } else {
    assign("[[", global_subsets[[kind]], envir = globalenv())
  }
  on.exit(rm("[[", envir = globalenv()))
  force(code)
}

# Any R value: an atom, a handle, or a list of them, with attributes now and then.
value <- function(pools, depth = 0) {
  v <- if (depth < 3 && chance(0.12)) {
    lapply(seq_len(len()), function(i) value(pools, depth + 1))
  } else if (chance(0.12)) {
    handle(pools)
  } else {
    atoms[[sample.int(length(atoms), 1, prob = atom_weights)]]()
  }
  if (chance(0.15)) v <- decorated(v)
  v
}

decorated <- function(v) {
  # Handles are shared by the whole batch: changing them would make a call depend on the ones before.
  if (typeof(v) %in% c("NULL", "environment", "symbol", "builtin", "special", "externalptr")) return(v)
  tryCatch(switch(sample.int(5, 1),
    `names<-`(v, vapply(seq_along(v), function(i) text(), "")),
    `attr<-`(v, "extra", atoms$character()),
    `class<-`(v, pick(list("fuzz_plain", "RSession", "TensorInfo", c("data.frame", "x"), names(odd_subsets)))),
    `dim<-`(v, length(v)),
    `levels<-`(v, c("x", "y"))
  ), error = function(e) v)
}

# Inputs for run() on one session: mostly its own input names with numbers or texts, with odd
# elements, odd names and odd list classes mixed in.
model_inputs <- function(session, pools) {
  if (chance(0.05)) return(value(pools))
  names <- vapply(.Call(routines$get_input_info, session), function(info) .Call(routines$get_name, info), "")
  given <- if (chance(0.7)) sample(names) else names[0]
  extra <- sample(0:2, 1, prob = c(0.7, 0.2, 0.1))
  given <- c(given, vapply(seq_len(extra), function(i) text(), ""))
  elements <- lapply(given, function(n) {
    switch(sample.int(4, 1, prob = c(0.4, 0.15, 0.15, 0.3)),
      matrix(runif(3), 1, 3),
      sample(c("a", "b", NA, ""), 2, TRUE),
      as.double(seq_len(sample(0:4, 1))),
      value(pools))
  })
  names(elements) <- given
  if (chance(0.05)) names(elements) <- NULL
  if (chance(0.03) && length(elements)) names(elements)[[1]] <- NA
  if (chance(0.15)) {
    class(elements) <- pick(names(odd_subsets))
    attr(elements, "session") <- session
  } else if (chance(0.04) && length(elements)) {
    elements <- tryCatch(as.data.frame(elements[1], optional = TRUE), error = function(e) elements)
  }
  elements
}

# The element type of each input of a session, by name ("" for what is not a tensor).
input_types <- function(session) {
  table <- tryCatch(.Call(routines$tensor_table, session), error = function(e) NULL)
  if (inherits(table, "mivela_failure")) table <- NULL
  if (is.null(table)) return(character())
  types <- vapply(table$inputs, function(entry) {
    type <- entry$type
    if (identical(type$kind, "Sequence")) return("Sequence")
    if (identical(type$kind, "Map")) return("Map")
    if (is.null(type$element_type)) "" else type$element_type
  }, "")
  names(types) <- vapply(table$inputs, `[[`, "", "name")
  types
}

# A value meant for an input of `type`, at the limits of what the type holds, now and then of
# the wrong kind, a matrix or a single value.
typed_value <- function(type, pools) {
  # A list of arrays for a sequence, a named vector for a map: often right, often not quite.
  if (type == "Sequence" && chance(0.7)) {
    return(lapply(seq_len(sample(0:3, 1)), function(i) typed_value(pick(c("Float32", "Int32", "")), pools)))
  }
  if (type == "Map" && chance(0.7)) {
    v <- typed_value(pick(c("Float32", "Float64", "")), pools)
    if (is.atomic(v) && length(v) && chance(0.8)) {
      names(v) <- sample(c("a", "b", "7", "11", "-3", "1e3", "", NA, text()), length(v), TRUE)
    }
    return(v)
  }
  v <- switch(sample(c("numbers", "whole", "logical", "text", "any"), 1, prob = c(3, 3, 1, 1, 1)),
    numbers = atoms$limit_doubles(),
    whole = pick(list(atoms$limit_ints(), as.raw(sample(0:255, len(), TRUE)), atoms$integer64(), atoms$odd_factor())),
    logical = atoms$logical(),
    text = pick(list(atoms$character(), atoms$text_matrix(), factor(c("a", NA, "b")))),
    any = value(pools))
  if (type == "String" && chance(0.6)) v <- pick(list(atoms$character(), atoms$text_matrix(), atoms$odd_factor()))
  if (type == "Bool" && chance(0.6)) v <- pick(list(atoms$logical(), atoms$logical_matrix()))
  if (is.atomic(v) && length(v) && chance(0.3)) v <- tryCatch(matrix(v, 1), error = function(e) v)
  v
}

# predict()'s inputs for one session: a list named by input (now and then with odd names), or a
# single value.
predict_inputs <- function(session, pools) {
  types <- input_types(session)
  if (chance(0.15)) return(if (length(types)) typed_value(pick(types), pools) else value(pools))
  given <- if (chance(0.85)) names(types) else c(names(types), text())
  elements <- lapply(given, function(name) typed_value(if (is.na(types[name])) "" else types[[name]], pools))
  names(elements) <- given
  if (chance(0.05)) names(elements) <- NULL
  elements
}

# The dims beside predict()'s inputs: mostly none, else per input none, the value's own, or odd.
predict_dims <- function(inputs, pools) {
  if (chance(0.75) || !is.list(inputs)) return(if (chance(0.9)) NULL else value(pools))
  lapply(unclass(inputs), function(v) {
    pick(list(NULL, NULL, if (is.null(dim(v))) length(v) else dim(v), c(length(v), 1), integer(), c(-1, 2),
              c(NA, 1), c(2^40, 0), c(1.5, 2), "2", value(pools)))
  })
}

predict_outputs <- function(session, pools) {
  names <- tryCatch(vapply(.Call(routines$tensor_table, session)$outputs, `[[`, "", "name"), error = function(e) character())
  if (chance(0.5)) return(NULL)
  pick(list(names, rev(names), if (length(names)) names[[1]] else "x", c(names, names), text(), atoms$character(), value(pools)))
}

# Inputs that fit a loaded session's descriptions as well as they can.
inputs_for <- function(infos) {
  elements <- lapply(infos, function(info) {
    if (grepl("String", info$get_data_type(), fixed = TRUE)) c("a", "b") else matrix(runif(3), 1, 3)
  })
  names(elements) <- vapply(infos, function(info) info$get_name(), "")
  elements
}

# What each routine is usually given; the other half of the time, any value at all.
usual <- list(
  use_symbols = function(pools) pick(list(TRUE, FALSE)),
  package = function(pools) pick(list("mivela", text())),
  path = function(pools) pick(paths()),
  session = function(pools) pick(pools$sessions),
  info = function(pools) pick(pools$infos),
  name = function(pools) text(),
  shape = function(pools) pick(list(c(1L, 3L), integer(), c(NA, -1L, 0L), factor(c("a", "b")), seq_len(large_length))),
  data_type = function(pools) text(),
  reverse = function(pools) pick(list(TRUE, FALSE)),
  na_string = function(pools) pick(list(NULL, NULL, "NA", "", text())),
  integer64 = function(pools) pick(list(FALSE, FALSE, TRUE)),
  tensor = function(pools) pick(pools$tensors),
  element = function(pools) pick(list("Float32", "Float64", "Int64", "Uint8", "Bool", "String", "Float16", "Complex64", text())),
  # predict()'s run settings: list(seconds left, tag, initializers), mostly none, often odd.
  run_settings = function(pools) {
    if (chance(0.5)) return(NULL)
    if (chance(0.1)) return(value(pools))
    list(pick(list(NULL, NULL, 0, 1e-9, 0.001, 30, -1, NA_real_, NaN, Inf, 1e300, c(1, 2), "1", 1L, value(pools))),
         pick(list(NULL, NULL, "", "tag", text(), NA_character_, c("a", "b"), 1, value(pools))),
         pick(list(NULL, NULL, list(), list(scale = 10), list(offset = c(1, 2, 3)), list(scale = "x"), list(scale = 1:2),
                   list(offset = value(pools)), list(bias = 1), list(1), list(scale = 1, scale = 2), value(pools))))
  }
)
# The kinds of value each routine is given. The module's twelve are fixed; the package's own
# come from its routine table, each argument by the kind its name asks for (fuzz-sessions.R
# names the exceptions), so that a routine added to the table is fuzzed without a line here.
module_signatures <- list(
  get_mivela_metadata = character(), make_mivela_wrappers = c("use_symbols", "package"), from_path = "path",
  get_input_info = "session", get_output_info = "session", get_providers = "session", get_model_path = "session",
  run = c("session", "inputs"), new = c("name", "shape", "data_type"), get_name = "info", get_shape = "info",
  get_data_type = "info"
)
argument_kinds <- c(
  self = "session", info = "info", inputs = "predict_inputs", dims = "dims", outputs = "outputs", reverse_axes = "reverse",
  na_string = "na_string", integer64 = "integer64", run = "run_settings", record = "record", default_threads = "threads",
  external_folder = "folder", profile_prefix = "written", optimized_file = "written", cache_capacity = "capacity",
  release = "release", key = "key", options = "options", keys = "keys", values = "keys", bytes = "bytes",
  tensor = "tensor", element = "element", tensors = "outputs"
)
argument_kind <- function(name) if (name %in% names(argument_kinds)) argument_kinds[[name]] else "value"
signatures <- c(module_signatures, lapply(package_routine_args, function(args) vapply(args, argument_kind, "", USE.NAMES = FALSE)))
routine_weights <- c(get_mivela_metadata = 0.3, make_mivela_wrappers = 1, from_path = 2, get_input_info = 1,
                     get_output_info = 1, get_providers = 1, get_model_path = 1, run = 6, new = 2, get_name = 1,
                     get_shape = 1, get_data_type = 1, predict = 6, tensor_table = 1, tensor_type = 1)
routine_weight <- function(routine) if (routine %in% names(routine_weights)) routine_weights[[routine]] else 1

# How often an argument gets what its routine is usually given. predict() has eight arguments:
# were each random half of the time, its conversions would hardly ever be reached.
usual_share <- function(routine) if (routine %in% names(usual_shares)) usual_shares[[routine]] else 0.5
usual_shares <- c(predict = 0.9)

random_call <- function(pools) {
  routine <- names(signatures)[[sample.int(length(signatures), 1, prob = vapply(names(signatures), routine_weight, 0))]]
  args <- list()
  for (arg in signatures[[routine]]) {
    session <- length(args) >= 1 && is_session(args[[1]])
    args[length(args) + 1] <- list(if (arg == "inputs") {
      if (session) model_inputs(args[[1]], pools) else value(pools)
    } else if (arg == "predict_inputs") {
      if (session && chance(0.9)) predict_inputs(args[[1]], pools) else value(pools)
    } else if (arg == "dims") {
      predict_dims(args[[2]], pools)
    } else if (arg == "outputs") {
      if (session && chance(0.9)) predict_outputs(args[[1]], pools) else value(pools)
    } else if (chance(usual_share(routine))) {
      usual[[arg]](pools)
    } else if (routine %in% changes_handle) {
      unshared(value(pools))
    } else {
      value(pools)
    })
  }
  global <- if (routine == "run" && chance(0.02)) pick(names(global_subsets)) else NULL
  # With warn = 2 a warning R gives inside a routine becomes an R error, which must not skip
  # the routine's clean-up either.
  list(routine = routine, args = args, global_subset = global, warnings_are_errors = chance(0.05))
}

is_session <- function(x) {
  typeof(x) == "externalptr" && !is.null(tryCatch(.Call(routines$get_model_path, x), error = function(e) NULL))
}

# ---- checks on each outcome ------------------------------------------------------------------

is_handle <- function(x, class) typeof(x) == "externalptr" && identical(attr(x, "class"), class)
is_text <- function(x) is.character(x) && length(x) == 1 && !is.na(x)
valid_value <- list(
  get_mivela_metadata = function(v, args) is.list(v) && length(v) > 0,
  make_mivela_wrappers = function(v, args) is_text(v),
  from_path = function(v, args) is_handle(v, "RSession"),
  get_input_info = function(v, args) is.list(v) && all(vapply(v, is_handle, NA, "TensorInfo")),
  get_output_info = function(v, args) is.list(v) && all(vapply(v, is_handle, NA, "TensorInfo")),
  get_providers = function(v, args) identical(v, "CPU"),
  get_model_path = function(v, args) is_text(v),
  run = function(v, args) {
    is.list(v) && is.character(names(v)) && all(vapply(v, function(e) is.double(e) && is.null(attributes(e)), NA))
  },
  # What goes in comes back: the name's bytes and the shape's values.
  new = function(v, args) {
    if (!is_handle(v, "TensorInfo")) return(FALSE)
    name <- .Call(routines$get_name, v)
    same_name <- !is.character(args[[1]]) || identical(charToRaw(name), charToRaw(args[[1]]))
    shape <- args[[2]]
    same_name && (length(shape) > 1e6 || identical(.Call(routines$get_shape, v), as.vector(unclass(shape))))
  },
  get_name = function(v, args) is_text(v),
  get_shape = function(v, args) is.integer(v) && is.null(attributes(v)),
  get_data_type = function(v, args) is_text(v),
  # Outputs of every kind, named.
  predict = function(v, args) {
    is.list(v) && !is.object(v) && is.character(names(v)) &&
      all(vapply(v, function(e) is.null(e) || is.atomic(e) || is.list(e), NA))
  },
  tensor_table = function(v, args) is.list(v) && identical(names(v), c("inputs", "outputs", "initializers")),
  tensor_type = function(v, args) is.null(v) || (is.list(v) && is_text(v$kind)),
  tensor_make = function(v, args) is.list(v) && is_handle(v[[1]], "onnx_tensor") && is.character(v[[2]]),
  tensor_facts = function(v, args) is.list(v) && identical(names(v), c("element", "dims")) && is_text(v$element) && is.double(v$dims),
  predict_tensors = function(v, args) is.list(v) && !is.object(v) && is.character(names(v))
)

# The texts the library raises, and R's own when an allocation R makes for it fails.
known_errors <- c(
  "^Must not be NA\\.$", "^Expected non zero length$", "^Expected Scalar, got [A-Za-z0-9]+$",
  "^Expected (Strings|Logicals|Integers|List|ExternalPtr) got [A-Za-z0-9]+$",
  "^Incorrect external pointer type mivela::(RSession|TensorInfo|OnnxTensor)$",
  "^expected non-null pointer in externalptr, instead ExternalPtr$",
  "^Evaluation error in \\[\"(Model load failed|Input validation failed|Data conversion failed|Inference failed|Time limit reached): ",
  # The messages of the package's routines' failures (the module's texts unwrapped).
  "^(Model load failed|Input validation failed|Data conversion failed|Inference failed|Time limit reached): ",
  "^Not a usable mivela handle: (Expected ExternalPtr got [A-Za-z0-9]+|Incorrect external pointer type mivela::(RSession|TensorInfo|OnnxTensor))$",
  "^This session is not loaded in this R process: ",
  "^vector memory exhausted \\(limit reached\\?\\)$", "^cannot allocate vector of size ",
  "^\\(converted from warning\\) expanded path length [0-9]+ would be too long for",
  "^std::bad_alloc$"
)

# R's own warning when it expands an over-long path, as path.expand() and normalizePath() give.
known_warnings <- c("^expanded path length [0-9]+ would be too long for")

known_error <- function(message) any(vapply(known_errors, grepl, NA, message, useBytes = TRUE))

# The classes a package routine's failure may name.
failure_classes <- c("mivela_model_load_error", "mivela_input_validation_error", "mivela_data_conversion_error",
                     "mivela_inference_error", "mivela_execution_provider_error", "mivela_timeout_error",
                     "mivela_record_error", "mivela_option_error", "mivela_invalid_handle_error", "mivela_native_error",
                     "mivela_runtime_missing_error", "mivela_tensor_error")

# NULL when the outcome is right, otherwise c(kind, detail).
check_outcome <- function(routine, args, outcome) {
  if (!is.null(outcome$failure)) {
    failure <- outcome$failure
    if (!identical(names(failure), c("class", "message", "code")) || !is_text(failure$class) ||
        !is_text(failure$message) || !is.integer(failure$code) || length(failure$code) != 1L) {
      return(c("malformed-failure", paste(deparse(failure, nlines = 3), collapse = " ")))
    }
    if (!failure$class %in% failure_classes) return(c("unknown-failure-class", paste0(routine, ": ", failure$class)))
    if (!known_error(failure$message)) return(c("unexpected-text", paste0(routine, ": ", substr(failure$message, 1, 300))))
    return(NULL)
  }
  if (!is.null(outcome$error)) {
    e <- outcome$error
    message <- conditionMessage(e)
    if (!inherits(e, "simpleError") || !is.character(message) || length(message) != 1) {
      return(c("not-an-R-error", paste(class(e), collapse = "/")))
    }
    if (!known_error(message)) {
      return(c("unexpected-text", paste0(routine, ": ", substr(message, 1, 300))))
    }
    return(NULL)
  }
  # A routine without a check of its value is still checked for its errors, leaks and output.
  if (is.null(valid_value[[routine]])) return(NULL)
  if (!isTRUE(valid_value[[routine]](outcome$value, args))) {
    return(c("wrong-value", paste0(routine, " returned ", paste(deparse(outcome$value, nlines = 3), collapse = " "))))
  }
  NULL
}

source("tools/reliability/fuzz-sessions.R")

# ---- corrupted model files -------------------------------------------------------------------

model_sources <- fixture_paths

# A fixture truncated, with bytes flipped or overwritten, a run repeated or a length field
# made huge: what a half-written download or a damaged disk leaves behind. A single changed
# byte often still loads (in a weight, a name or a dimension), and then the model is run.
corrupted_model <- function() {
  bytes <- readBin(pick(model_sources), "raw", 1e6)
  n <- length(bytes)
  at <- sample.int(n, 1)
  switch(sample.int(7, 1, prob = c(1, 1, 1, 1, 1, 1, 3)),
    bytes[seq_len(sample.int(n, 1) - 1)],
    { flip <- sample.int(n, sample(1:20, 1)); bytes[flip] <- as.raw(sample(0:255, length(flip), TRUE)); bytes },
    { span <- at:min(n, at + sample(1:64, 1)); bytes[span] <- as.raw(sample(0:255, length(span), TRUE)); bytes },
    c(bytes[seq_len(at)], bytes[at:min(n, at + sample(1:200, 1))], bytes[-seq_len(at)]),
    { bytes[at] <- as.raw(0xff); bytes[min(n, at + 1):min(n, at + 4)] <- as.raw(0xff); bytes },
    c(bytes, as.raw(sample(0:255, sample(1:100, 1), TRUE))),
    { bytes[at] <- as.raw(sample(0:255, 1)); bytes }
  )
}
