#include "runtime/dynamic_library.h"

#include <dlfcn.h>

namespace mivela::runtime {

OpenedModule open_module(const std::string& path) {
    ::dlerror();  // drop any message left from an earlier dl* call
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) return {handle, {}};
    const char* message = ::dlerror();
    return {nullptr, message != nullptr ? message : "the dynamic loader reported no error"};
}

// dlsym may legitimately return null for a symbol that exists, but not for a function, so
// null means missing.
void* find_export(void* handle, const char* name) { return ::dlsym(handle, name); }

void close_module(void* handle) noexcept { ::dlclose(handle); }

}  // namespace mivela::runtime
