// Execution providers: the short names users write and the runtime's own names, defined once
// here, and what the loaded runtime has.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/ort_api.h"

namespace mivela {

struct ProviderChoice {
    std::string name;  // the short name, such as "XNNPACK"
    std::vector<std::pair<std::string, std::string>> options;
};

// The short name of a runtime name ("XnnpackExecutionProvider" -> "XNNPACK"); a name the table
// does not know loses its "ExecutionProvider" ending.
std::string provider_short_name(const std::string& runtime_name);

// The providers the loaded runtime has, by short name, in the runtime's order (CPU last).
std::vector<std::string> available_providers();

// Whether a provider can be asked for by name (not CPU, which is always there, and not those
// the runtime only takes through members of their own).
bool provider_appendable(const std::string& short_name);

// The short names of every provider that can be asked for.
std::vector<std::string> appendable_providers();

// Whether a provider option names a file or folder: by its key (path, dir, folder, file, cache)
// or by its value (a separator, a drive, a leading ~). Such options never travel in a record.
bool path_like_option(const std::string& key, const std::string& value);

// Throws std::invalid_argument, worded for R's option errors, naming the providers of `chosen`
// that this runtime lacks and those it has.
void require_available(const std::vector<ProviderChoice>& chosen);

// Appends the providers in order (the CPU provider stays last, as the runtime always has it).
// Throws SessionError (ExecutionProvider) with the runtime's refusal.
void append_providers(runtime::ort::OrtSessionOptions* options, const std::vector<ProviderChoice>& chosen);

}  // namespace mivela
