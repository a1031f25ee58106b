#include "runtime/dynamic_library.h"

#include <windows.h>

#include "runtime/windows/utf16.h"

namespace mivela::runtime {

namespace {

// A library that is missing a dependency must not stop an R session with a system dialog:
// critical-error dialogs are off for this thread while the library loads. The previous mode
// comes back afterwards, unless switching failed or it was that mode already.
class CriticalErrorDialogsOff {
public:
    CriticalErrorDialogsOff() : switched_(::SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous_) != 0) {}
    CriticalErrorDialogsOff(const CriticalErrorDialogsOff&) = delete;
    CriticalErrorDialogsOff& operator=(const CriticalErrorDialogsOff&) = delete;
    ~CriticalErrorDialogsOff() {
        if (switched_ && previous_ != SEM_FAILCRITICALERRORS) ::SetThreadErrorMode(previous_, nullptr);
    }

private:
    DWORD previous_ = 0;
    bool switched_;
};

}  // namespace

OpenedModule open_module(const std::string& path) {
    std::wstring wide_path = utf16_from_utf8(path);
    HMODULE module;
    DWORD error;
    {
        CriticalErrorDialogsOff quiet;
        ::SetLastError(ERROR_SUCCESS);  // so that 0 afterwards means the loader reported nothing
        module = ::LoadLibraryExW(wide_path.c_str(), nullptr, 0);
        error = ::GetLastError();
    }
    if (module != nullptr) return {reinterpret_cast<void*>(module), {}};
    return {nullptr, error != 0 ? "LoadLibraryExW failed" : "LoadLibraryExW failed, but system did not report the error"};
}

void* find_export(void* handle, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle), name));
}

void close_module(void* handle) noexcept { ::FreeLibrary(static_cast<HMODULE>(handle)); }

}  // namespace mivela::runtime
