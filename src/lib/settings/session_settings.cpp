/*
 * Turns a SessionSettings value into calls on the runtime's session options and into the text that
 * keys the session cache. apply_settings makes the calls, passing its own through setting(), which
 * names the refused setting in the error. settings_key and keep_choice belong together: the key
 * hides choices left to the process, and keep_choice then copies those choices from the loaded
 * settings. A field added to SessionSettings therefore needs a decision in both apply_settings and
 * settings_key.
 */
#include "lib/settings/session_settings.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "lib/errors/runtime_failure.h"
#include "runtime/api_table.h"
#include "runtime/status.h"

namespace mivela {

namespace ort = runtime::ort;
namespace member = runtime::ort::member;
using runtime::api;
using runtime::check;

namespace {

// The step has to pass its status to check() itself, as that is what turns a refusal into the
// exception reworded here; `failure` is the start of the final message.
template <typename Step>
void setting(const char* failure, Step&& step) {
    rewording_runtime_failures(as_session_error(SessionErrorKind::ModelLoad, failure), std::forward<Step>(step));
}

constexpr const char* intra_spinning_key = "session.intra_op.allow_spinning";
constexpr const char* inter_spinning_key = "session.inter_op.allow_spinning";

void add_config(ort::OrtSessionOptions* options, const std::string& key, const std::string& value) {
    setting("Failed to set a configuration entry: ", [&] {
        check(api().call<member::AddSessionConfigEntry>(options, key.c_str(), value.c_str()));
    });
}

// Texts are kept with their byte length, so that no text can imitate a separator.
std::string counted(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

}  // namespace

// Built on the first call and kept until the process ends, so the returned reference stays valid.
const std::vector<std::string>& config_keys() {
    static const std::vector<std::string> keys{intra_spinning_key, inter_spinning_key, "session.set_denormal_as_zero",
                                               "session.use_env_allocators"};
    return keys;
}

// The order carries meaning: log_level_of returns a name's position, and apply_settings hands that
// number to the runtime as the severity. Moving a name changes the level it selects.
const std::vector<std::string>& log_level_names() {
    static const std::vector<std::string> names{"verbose", "info", "warning", "error", "fatal"};
    return names;
}

// Matches exactly, case included: "warning" gives 2, "Warning" gives -1. Since apply_settings
// skips negative levels, a caller that wants to reject an unknown name must test for -1.
int log_level_of(const std::string& name) {
    const auto& names = log_level_names();
    auto found = std::find(names.begin(), names.end(), name);
    return found == names.end() ? -1 : static_cast<int>(found - names.begin());
}

int thread_limit() {
    unsigned hardware = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when it cannot tell; the clamp makes that 1, so the
    // limit is at least 4. The upper bound of 65536 keeps the product within int. With 8 hardware
    // threads the limit is 32.
    return 4 * static_cast<int>(std::clamp(hardware, 1u, 1u << 16));
}

std::vector<std::string> limit_threads(SessionSettings& settings) {
    std::vector<std::string> warnings;
    int limit = thread_limit();
    auto limit_one = [&](int& count, const char* option) {
        if (count <= limit) return;
        // Built before the count is overwritten, because it quotes the number asked for. With a
        // limit of 32, a request for 100 reports 100, 8 cores (32 / 4) and 32.
        warnings.push_back("The session asks for " + std::to_string(count) + " " + option +
                           ", more than this machine takes (4 x its " + std::to_string(limit / 4) +
                           " cores); it runs with " + std::to_string(limit));
        count = limit;
    };
    limit_one(settings.threads, "threads");
    limit_one(settings.inter_op_threads, "inter_op_threads");
    return warnings;
}

// A new level needs its own case, or settings_key would give it the same text as "all".
const char* optimization_name(int level) {
    switch (level) {
        case ort::graph_optimization::none: return "none";
        case ort::graph_optimization::basic: return "basic";
        case ort::graph_optimization::extended: return "extended";
        default: return "all";
    }
}

const char* execution_mode_name(int mode) { return mode == ort::execution_mode::parallel ? "parallel" : "sequential"; }

// Dimensions, providers, options and entries are written in their given order, so the same items
// in another order make another key. A setting left out here lets sessions that differ in it share
// a key.
std::string settings_key(const SessionSettings& settings) {
    std::string key = "threads=" + (settings.threads_by_default ? "auto" : std::to_string(settings.threads)) + ";optimization=" +
                      optimization_name(settings.optimization) + ";arena=" + (settings.arena ? "1" : "0") +
                      ";memory_pattern=" + (settings.memory_pattern ? "1" : "0") +
                      ";inter_op_threads=" + std::to_string(settings.inter_op_threads) +
                      ";execution_mode=" + execution_mode_name(settings.execution_mode) + ";dimensions=";
    // Names are kept with their byte length, so no name can imitate a separator.
    for (const auto& [name, size] : settings.dimensions) {
        // A dimension "batch" fixed at 1 becomes "5:batch=1,".
        key += std::to_string(name.size()) + ":" + name + "=" + std::to_string(size) + ",";
    }
    key += ";providers=";
    for (const ProviderChoice& provider : settings.providers) {
        // XNNPACK without options becomes "7:XNNPACK()".
        key += counted(provider.name) + "(";
        for (const auto& [option, value] : provider.options) key += counted(option) + "=" + counted(value) + ",";
        key += ")";
    }
    key += ";log=" + std::to_string(settings.log_level) + "," + counted(settings.log_id) +
           ";spinning=" + (settings.spinning_by_default ? "auto" : std::to_string(settings.spinning)) + ";config=";
    for (const auto& [name, value] : settings.config) key += counted(name) + "=" + counted(value) + ",";
    return key;
}

// Equal keys can hide different numbers, since both say "auto". If `settings` resolved 6 threads
// by default and `loaded` has 4, the result is 4; a count the user gave stays.
void keep_choice(SessionSettings& settings, const SessionSettings& loaded) {
    if (settings.threads_by_default) settings.threads = loaded.threads;
    if (settings.spinning_by_default) settings.spinning = loaded.spinning;
    if (settings.threads_by_default || settings.spinning_by_default) settings.chosen_from = loaded.chosen_from;
}

// The first refusal throws and leaves the earlier settings applied, so `options` should then be
// discarded, as happens when make_session_builder unwinds.
void apply_settings(ort::OrtSessionOptions* options, const SessionSettings& settings) {
    setting("Failed to set optimization level: ", [&] {
        check(api().call<member::SetSessionGraphOptimizationLevel>(options, settings.optimization));
    });
    setting("Failed to set intra threads: ", [&] {
        check(api().call<member::SetIntraOpNumThreads>(options, settings.threads));
    });
    if (settings.inter_op_threads > 0) {
        setting("Failed to set inter threads: ", [&] {
            check(api().call<member::SetInterOpNumThreads>(options, settings.inter_op_threads));
        });
    }
    setting("Failed to set execution mode: ", [&] {
        check(api().call<member::SetSessionExecutionMode>(options, settings.execution_mode));
    });
    setting("Failed to set the memory arena: ", [&] {
        check(settings.arena ? api().call<member::EnableCpuMemArena>(options)
                             : api().call<member::DisableCpuMemArena>(options));
    });
    setting("Failed to set memory patterns: ", [&] {
        check(settings.memory_pattern ? api().call<member::EnableMemPattern>(options)
                                      : api().call<member::DisableMemPattern>(options));
    });
    for (const auto& [name, size] : settings.dimensions) {
        // The init-captures are needed because C++17 lambdas cannot capture structured bindings
        // directly.
        setting("Failed to fix a dimension's size: ", [&, &name = name, size = size] {
            check(api().call<member::AddFreeDimensionOverrideByName>(options, name.c_str(), size));
        });
    }
    if (!settings.log_id.empty()) {
        setting("Failed to set the log id: ", [&] {
            check(api().call<member::SetSessionLogId>(options, settings.log_id.c_str()));
        });
    }
    if (settings.log_level >= 0) {
        setting("Failed to set the log level: ", [&] {
            check(api().call<member::SetSessionLogSeverityLevel>(options, settings.log_level));
        });
    }
    // An entry given by its key wins over the named form.
    auto given = [&](const char* key) {
        return std::any_of(settings.config.begin(), settings.config.end(), [&](const auto& entry) { return entry.first == key; });
    };
    if (settings.spinning >= 0) {
        // Decided key by key: with spinning 0 and only the intra-op key in config, that entry
        // keeps its own value and the inter-op key gets "0".
        for (const char* key : {intra_spinning_key, inter_spinning_key}) {
            if (!given(key)) add_config(options, key, settings.spinning ? "1" : "0");
        }
    }
    for (const auto& [key, value] : settings.config) add_config(options, key, value);
    // The runtime takes paths in the platform's own characters.
    if (!settings.profile_prefix.empty()) {
        std::filesystem::path prefix = std::filesystem::u8path(settings.profile_prefix);
        setting("Failed to start profiling: ", [&] { check(api().call<member::EnableProfiling>(options, prefix.c_str())); });
    }
    if (!settings.optimized_file.empty()) {
        std::filesystem::path file = std::filesystem::u8path(settings.optimized_file);
        setting("Failed to set the optimized model's file: ", [&] {
            check(api().call<member::SetOptimizedModelFilePath>(options, file.c_str()));
        });
    }
    // Stands outside setting() because append_providers reports a refusal as its own kind of
    // SessionError, ExecutionProvider.
    append_providers(options, settings.providers);
}

}  // namespace mivela
