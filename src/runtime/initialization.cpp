// initialize_runtime: the one attempt per process to open the located library, and the two
// console warnings that report its failure.
#include <mutex>
#include <string>
#include <variant>

#include "runtime/bootstrap.h"
#include "runtime/runtime_library.h"

namespace mivela::runtime {

namespace {

constexpr const char* initialization_failed_prefix = "Warning: ONNX Runtime initialization failed: ";
constexpr const char* initialization_panicked_text =
    "Warning: ONNX Runtime initialization panicked (possible corrupted library)";

// RuntimeInitOnce. The guarded step never throws, so the flag reaches done whatever happens.
std::once_flag runtime_init_once;

void initialize_once(const std::string& located_path, ConsoleLinePrinter print_line) noexcept {
    std::string failure;
    bool panicked = false;
    try {
        auto outcome = open_runtime_library(located_path);
        if (auto* error = std::get_if<LoaderError>(&outcome)) failure = initialization_failed_prefix + error->text();
    } catch (...) {
        // An internal fault here means a damaged library (OrtGetApiBase handing out nothing) or
        // a host without an executable path; its own message is not shown.
        panicked = true;
    }
    if (panicked) {
        print_line(initialization_panicked_text);
    } else if (!failure.empty()) {
        print_line(failure.c_str());
    }
}

}  // namespace

void initialize_runtime(const std::string& located_path, ConsoleLinePrinter print_line) {
    std::call_once(runtime_init_once, initialize_once, located_path, print_line);
}

}  // namespace mivela::runtime
