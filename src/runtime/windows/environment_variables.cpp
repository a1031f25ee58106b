#include "runtime/environment_variables.h"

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

}  // namespace mivela::runtime
