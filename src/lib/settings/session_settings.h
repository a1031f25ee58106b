// The options a session is made with by onnx_session(): what R chose, checked, with the
// thread count resolved in the process that builds the session.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/settings/providers.h"
#include "runtime/ort_api.h"

namespace mivela {

struct SessionSettings {
    int threads = 1;               // intra-op threads, resolved
    bool threads_by_default = true;  // resolved from the process's cores rather than given
    int optimization = runtime::ort::graph_optimization::all;
    bool arena = true;
    bool memory_pattern = true;
    int inter_op_threads = 0;  // 0: the runtime's default
    int execution_mode = runtime::ort::execution_mode::sequential;
    std::vector<std::pair<std::string, int64_t>> dimensions;  // free-dimension overrides
    std::vector<ProviderChoice> providers;  // in order; the CPU provider follows them
    int log_level = -1;       // -1: the environment's (ORT_LOG)
    std::string log_id;       // empty: the runtime's
    int spinning = -1;        // both spinning keys, 1 or 0; -1: the runtime's default
    bool spinning_by_default = false;  // chosen for the machine as the session is made
    // What the defaults were chosen from, for printing; never part of the cache key.
    std::string chosen_from;
    std::vector<std::pair<std::string, std::string>> config;  // only keys of config_keys()
    // Where this process writes; never part of a record, nor of the cache key.
    std::string profile_prefix;
    std::string optimized_file;
};

// The configuration keys a session may be given: none of them names a path.
const std::vector<std::string>& config_keys();

// The names R uses for the log severities, verbose to fatal; -1 when `name` is none of them.
const std::vector<std::string>& log_level_names();
int log_level_of(const std::string& name);

// The most threads a session may ask for, each of intra-op and inter-op: 4 x the machine's
// hardware threads. More only slows a run down, and past what the system gives a process the
// runtime's thread pool never finishes starting (nor can it be interrupted).
int thread_limit();

// Brings thread counts beyond thread_limit() down to it (a session from a larger machine still
// loads here); returns a warning text for each count it changed.
std::vector<std::string> limit_threads(SessionSettings& settings);

// The same settings always give the same text; it keys the session cache. Threads and spinning
// left to the process are "auto": a process that loaded a model keeps its first choice for every
// copy of the session that comes later, rather than loading the model again when its machine
// got busier.
std::string settings_key(const SessionSettings& settings);

// Takes from `loaded` the threads and spinning that `settings` leaves to the process.
void keep_choice(SessionSettings& settings, const SessionSettings& loaded);

// The names R uses for the optimization levels and execution modes.
const char* optimization_name(int level);
const char* execution_mode_name(int mode);

// Applies everything but the fixed steps that every session shares (selection policy, CPU
// provider). Throws SessionError (ModelLoad) naming the setting the runtime refused.
void apply_settings(runtime::ort::OrtSessionOptions* options, const SessionSettings& settings);

}  // namespace mivela
