#include "runtime/api_table.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "runtime/fault.h"
#include "runtime/environment_variables.h"
#include "runtime/library_location.h"
#include "runtime/runtime_library.h"

namespace mivela::runtime {

namespace {

// RuntimeApi: set once, on first need; never destroyed, like the library it points into.
std::atomic<const ort::Api*> table{nullptr};
std::mutex& table_guard() {
    static auto* guard = new std::mutex;
    return *guard;
}

// The library of a successful initialize_runtime, or else a fresh attempt by a fixed name:
// ORT_DYLIB_PATH when set, otherwise the bare file name for the OS loader to find. A failed
// attempt leaves the slot empty, so every later need tries again.
const OpenedLibrary& library_for_table() {
    if (const OpenedLibrary* library = runtime_library()) return *library;
    std::optional<std::string> explicit_path = text_variable("ORT_DYLIB_PATH");
    std::string path = explicit_path && !explicit_path->empty() ? *explicit_path : std::string(runtime_file_name);
    auto outcome = open_runtime_library(path);
    if (auto* error = std::get_if<LoaderError>(&outcome)) {
        throw InternalFault("Failed to load ONNX Runtime dylib: " + error->text());
    }
    return *std::get<const OpenedLibrary*>(outcome);
}

}  // namespace

const ort::Api& api() {
    if (const ort::Api* ready = table.load(std::memory_order_acquire)) return *ready;
    std::lock_guard<std::mutex> hold(table_guard());
    if (const ort::Api* ready = table.load(std::memory_order_acquire)) return *ready;

    const OpenedLibrary& library = library_for_table();
    // A runtime without API 27 answers null (and prints its own notice on stderr).
    const void* functions = library.base->GetApi(ort::api_version);
    if (functions == nullptr) throw InternalFault("Failed to initialize ORT API");
    const ort::Api* made = new ort::Api(functions);
    table.store(made, std::memory_order_release);
    return *made;
}

}  // namespace mivela::runtime
