// Provisional: opens the runtime from ORT_DYLIB_PATH or the default place, with no checks.
#include "runtime/api_table.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "binding/fault.h"

namespace mivela::runtime {

const ort::Api& api() {
    static const ort::Api* table = nullptr;
    if (table != nullptr) return *table;
    const char* env = std::getenv("ORT_DYLIB_PATH");
    std::string path = env && *env ? env : std::string(std::getenv("R_LIBS_USER")) + "/mivela/onnxruntime/lib/libonnxruntime.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) throw binding::InternalFault(std::string("Failed to load ONNX Runtime dylib: ") + dlerror());
    auto get_base = reinterpret_cast<ort::GetApiBaseFunction>(dlsym(library, ort::entry_point_name));
    const void* functions = get_base()->GetApi(ort::api_version);
    if (!functions) throw binding::InternalFault("Failed to initialize ORT API");
    table = new ort::Api(functions);
    return *table;
}

}  // namespace mivela::runtime
