// The OS's dynamic loader: open a shared library by path, find one export, close it. One
// implementation per OS family (posix/, windows/), chosen by the build; the loader's checks
// above it are the same everywhere.
#pragma once

#include <string>

namespace mivela::runtime {

struct OpenedModule {
    void* handle;         // null when the library did not open
    std::string failure;  // then the OS loader's cause, as text
};

// `path` is UTF-8 text, handed to the OS loader as it is (a bare name is searched for).
OpenedModule open_module(const std::string& path);

// The address of the exported symbol `name`, or null when the library does not export it.
void* find_export(void* handle, const char* name);

void close_module(void* handle) noexcept;

}  // namespace mivela::runtime
