#include "runtime/runtime_library.h"

#include <atomic>
#include <mutex>

namespace mivela::runtime {

namespace {

// Neither is ever destroyed: the library must stay open until the process ends, after every
// finalizer that may still release runtime objects.
std::atomic<const OpenedLibrary*> slot{nullptr};
std::mutex& slot_guard() {
    static auto* guard = new std::mutex;
    return *guard;
}

}  // namespace

const OpenedLibrary* runtime_library() noexcept { return slot.load(std::memory_order_acquire); }

std::variant<const OpenedLibrary*, LoaderError> open_runtime_library(const std::string& path) {
    if (const OpenedLibrary* library = runtime_library()) return library;
    std::lock_guard<std::mutex> hold(slot_guard());
    // A caller that waited on the guard finds what the first one stored.
    if (const OpenedLibrary* library = slot.load(std::memory_order_acquire)) return library;
    LoadResult result = load_runtime_library(path);
    if (auto* error = std::get_if<LoaderError>(&result)) return std::move(*error);
    const OpenedLibrary* library = new OpenedLibrary(std::get<OpenedLibrary>(result));
    slot.store(library, std::memory_order_release);
    return library;
}

}  // namespace mivela::runtime
