// What load_runtime_library gives for a path, as one line of text, for comparing with the
// expected outcome (and for a child process to print).
#pragma once

#include <string>

namespace mivela_test {

// "opened <version>" for a library that passed, the LoaderError's text, or "fault: <text>".
// A library that opened stays open, as the runtime layer leaves it.
std::string loader_outcome(const std::string& path);

}  // namespace mivela_test
