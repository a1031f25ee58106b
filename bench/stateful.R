# Models called many times on small inputs, whose outputs feed their next call (make
# bench-stateful; models from stateful-models.py), side by side in one run:
#   - streaming: a voice-activity model with Silero's interface (input [1, 576], state
#     [2, 1, 128], sr Int64 scalar; an If and an LSTM), one step per 576-sample chunk: predict()
#     with the state as R arrays, predict() with the state kept as an onnx_tensor, and Node's
#     loop with Tensors (stateful-node.js);
#   - decoding: 256 steps of a decoder with a key/value cache (4 layers, hidden size 256, 4
#     heads) that grows by one position per step: predict() with the cache kept native, left to
#     R's collector or closed at each step once the next one is made (as the C++ loop releases
#     it), the C++ loop that feeds the runtime's own output values back (direct.cpp), and
#     predict() with the cache converted through R at every step.
# All sessions have RSession$from_path()'s settings (one thread, basic optimization, no arena),
# Node's the same. Not run by CI.
#
#   Rscript stateful.R <models folder> <direct program> <node peer folder> [pairs]
#
# The sides take turns, batch after batch, in an order that rotates; each ratio is taken within
# a round, then the median over the rounds.

library(mivela)
source("timing.R")

args <- commandArgs(trailingOnly = TRUE)
models <- args[[1]]
direct <- args[[2]]
node_folder <- args[[3]]
pairs <- if (length(args) >= 4) as.integer(args[[4]]) else 10L
vad_model <- file.path(models, "vad.onnx")
decoder_model <- file.path(models, "decoder.onnx")
steps_per_batch <- 200L
decoder_steps <- 256L

# A peer process that answers each line "N" with its time per call of a batch of N calls.
peer <- function(command, args, env = "current") {
  process <- processx::process$new(command, args, stdin = "|", stdout = "|", stderr = "", env = env)
  answer <- function() {
    repeat {
      process$poll_io(-1)
      line <- process$read_output_lines(n = 1)
      if (length(line) == 1) return(line)
      if (!process$is_alive()) stop("the peer ", command, " stopped")
    }
  }
  list(process = process, answer = answer, batch = function(n) {
    process$write_input(paste0(n, "\n"))
    answer()
  })
}

# The chunk stateful-node.js sends too.
chunk <- matrix(((seq_len(576) - 1) %% 1000 - 500) / 250, 1)

streaming_sides <- function() {
  session <- RSession$from_path(vad_model)
  state <- array(0, c(2, 1, 128))
  native <- onnx_tensor(state, "Float32")
  r_arrays <- function(n) time_batch(function() {
    state <<- predict(session, list(input = chunk, state = state, sr = 16000L))$stateN
  }, n)[["wall"]]
  native_state <- function(n) time_batch(function() {
    native <<- predict(session, list(input = chunk, state = native, sr = 16000L), tensors = "stateN")$stateN
  }, n)[["wall"]]
  node <- peer("node", c("stateful-node.js", vad_model), env = c("current", NODE_PATH = file.path(node_folder, "node_modules")))
  stopifnot(identical(node$answer(), "ready"))
  list(sides = list(r_arrays = r_arrays, native_state = native_state, node = function(n) as.numeric(node$batch(n))),
       stop = function() node$process$kill(), check = function() max(abs(as.array(native) - state)))
}

decoding_sides <- function() {
  session <- RSession$from_path(decoder_model)
  loop <- function(x, past, tensors, release = FALSE) {
    for (step in seq_len(decoder_steps)) {
      out <- predict(session, list(x = x, past = past), tensors = tensors)
      if (release) {
        close(x)
        close(past)
      }
      x <- out$y
      past <- out$present
    }
    list(x = x, past = past)
  }
  first_x <- array(0.1, c(1, 1, 256))
  empty <- array(0, c(8, 1, 4, 0, 64))
  native_cache <- function(n) time_batch(function() loop(onnx_tensor(first_x, "Float32"), onnx_tensor(empty, "Float32"), TRUE), n)[["wall"]]
  closed_cache <- function(n) {
    time_batch(function() loop(onnx_tensor(first_x, "Float32"), onnx_tensor(empty, "Float32"), TRUE, release = TRUE), n)[["wall"]]
  }
  r_cache <- function(n) time_batch(function() loop(first_x, empty, NULL), n)[["wall"]]
  c_loop <- peer(direct, c(onnx_runtime_path(), decoder_model, "decoder", "serve"))
  list(sides = list(native_cache = native_cache, closed_cache = closed_cache,
                    c_loop = function(n) as.numeric(strsplit(c_loop$batch(n), " ")[[1]][[1]]) / 1e9, r_cache = r_cache),
       stop = function() c_loop$process$kill(),
       check = function() {
         native <- loop(onnx_tensor(first_x, "Float32"), onnx_tensor(empty, "Float32"), TRUE)
         converted <- loop(first_x, empty, NULL)
         c(cache_dims = paste(dim(native$past), collapse = " x "), difference = max(abs(as.array(native$past) - converted$past)))
       })
}

# Seconds per call of each side, one batch each per round, the order rotating.
rounds <- function(sides, calls, pairs) {
  times <- matrix(0, pairs, length(sides), dimnames = list(NULL, names(sides)))
  for (name in names(sides)) sides[[name]](max(1L, calls %/% 10L))  # warm-up
  for (k in seq_len(pairs)) {
    order <- names(sides)[(seq_along(sides) + k - 2L) %% length(sides) + 1L]
    for (name in order) times[k, name] <- sides[[name]](calls)
  }
  times
}

cat(sprintf("Machine: %d cores; load averages at the start %s.\n", parallel::detectCores(),
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))

streaming <- streaming_sides()
stream_times <- rounds(streaming$sides, steps_per_batch, pairs)
invisible(streaming$stop())
us <- function(seconds) sprintf("%.1f", median(seconds) * 1e6)
ratio <- function(a, b) sprintf("%.2f", median(a / b))
cat(sprintf("\nStreaming, voice-activity model (%d rounds of %d steps; us per step, medians; ratios within rounds):\n",
            pairs, steps_per_batch))
print(data.frame(
  loop = c("predict(), state as R arrays", "predict(), state kept as onnx_tensor", "Node, Tensors"),
  us_per_step = c(us(stream_times[, "r_arrays"]), us(stream_times[, "native_state"]), us(stream_times[, "node"])),
  over_node = c(ratio(stream_times[, "r_arrays"], stream_times[, "node"]),
                ratio(stream_times[, "native_state"], stream_times[, "node"]), "1.00"),
  goal = c("<= 1.0", "<= 0.9", "")), row.names = FALSE)
cat(sprintf("State after the rounds, native against R arrays: largest difference %.3g\n", streaming$check()))

decoding <- decoding_sides()
decode_times <- rounds(decoding$sides, 1L, pairs) / decoder_steps
invisible(decoding$stop())
checked <- decoding$check()
cat(sprintf("\nDecoding, key/value cache of 4 layers growing to %d positions (%d rounds of one %d-step loop; us per step, medians):\n",
            decoder_steps, pairs, decoder_steps))
over_c_loop <- function(side) sprintf("%.1f", median(decode_times[, side] - decode_times[, "c_loop"]) * 1e6)
print(data.frame(
  loop = c("predict(), cache kept as onnx_tensor", "predict(), onnx_tensor, each step's inputs closed",
           "C++ loop, the runtime's output values fed back", "predict(), cache converted through R"),
  us_per_step = c(us(decode_times[, "native_cache"]), us(decode_times[, "closed_cache"]), us(decode_times[, "c_loop"]),
                  us(decode_times[, "r_cache"])),
  over_c_loop_us = c(over_c_loop("native_cache"), over_c_loop("closed_cache"), "", over_c_loop("r_cache")),
  over_native = c("1.00", ratio(decode_times[, "closed_cache"], decode_times[, "native_cache"]),
                  ratio(decode_times[, "c_loop"], decode_times[, "native_cache"]),
                  ratio(decode_times[, "r_cache"], decode_times[, "native_cache"])),
  goal = c("<= 20 us over the C++ loop", "<= 20 us over the C++ loop", "", "")), row.names = FALSE)
cat(sprintf("Cache after %d steps: %s; native against converted, largest difference %s\n", decoder_steps,
            checked[["cache_dims"]], checked[["difference"]]))
