#include "runtime/environment_variables.h"

#include <stdlib.h>
#include <windows.h>

#include "runtime/windows/utf16.h"

namespace mivela::runtime {

namespace {

// The process environment itself (R's Sys.setenv changes it too), read as wide strings: the
// narrow form would pass through the ANSI code page and lose characters.
std::optional<std::wstring> wide_variable(const std::wstring& name) {
    std::wstring value;
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD result = ::GetEnvironmentVariableW(name.c_str(), value.empty() ? nullptr : value.data(),
                                                 static_cast<DWORD>(value.size()));
        // 0 is both "unset" and "set but empty"; only the error code tells them apart.
        if (result == 0) {
            if (::GetLastError() == ERROR_SUCCESS) return std::wstring();
            return std::nullopt;
        }
        if (result < value.size()) {
            value.resize(result);
            return value;
        }
        value.resize(result);  // the size needed, terminator included
    }
}

}  // namespace

std::optional<std::string> text_variable(const char* name) {
    std::optional<std::wstring> value = wide_variable(utf16_from_utf8(name));
    if (!value) return std::nullopt;
    return utf8_from_utf16(*value);
}

// _wputenv_s changes the C runtime's copy and the process environment both, so the runtime's
// library reads the value whichever of the two it asks.
void set_text_variable(const char* name, const char* value) {
    ::_wputenv_s(utf16_from_utf8(name).c_str(), utf16_from_utf8(value).c_str());
}

}  // namespace mivela::runtime
