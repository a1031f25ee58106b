// Finding, opening and checking the runtime library, and the one environment all sessions
// share. from_path calls the three in this order, each time.
#pragma once

#include <memory>
#include <string>

#include "runtime/owners.h"

namespace mivela::runtime {

// The runtime library's path, chosen afresh on every call: ORT_DYLIB_PATH when set and
// non-empty (not checked for existence); otherwise R_PACKAGE_DIR (even when empty), else
// R_LIBS_USER, + "/mivela/onnxruntime/lib/" + the platform file name, or the bare file name
// when that base is empty or missing. Throws LibraryNotFound when the candidate does not exist.
// Defined in library_location.cpp.
std::string locate_runtime_library();

// Prints one line of text on the host's console.
using ConsoleLinePrinter = void (*)(const char* text);

// Opens and checks the library at `located_path`, once per process (later calls do nothing,
// whatever the first outcome). Failures are printed with `print_line` as one warning and do
// not stop the caller; the runtime calls that follow then go through api()'s fallback. Never
// throws. Defined in initialization.cpp.
void initialize_runtime(const std::string& located_path, ConsoleLinePrinter print_line);

// The shared runtime environment, created on first success with the log severity from ORT_LOG,
// its telemetry off unless MIVELA_TELEMETRY is "on", and kept for the life of the process.
// Throws RuntimeStatus when the runtime refuses to create it or to switch its telemetry events
// (the next call tries again), and InternalFault from api().
// Defined in environment.cpp.
std::shared_ptr<Environment> acquire_environment();

}  // namespace mivela::runtime
