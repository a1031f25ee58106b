#include "runtime/process.h"

#include <windows.h>

#include <vector>

#include "runtime/fault.h"
#include "runtime/windows/utf16.h"

namespace mivela::runtime {

std::string executable_path() {
    // A path longer than MAX_PATH is cut to the buffer's size, and the result then fills the
    // buffer exactly: grow until it fits. Windows paths end at 32767 characters.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) throw InternalFault("could not get current executable path");
        if (length < buffer.size()) return utf8_from_utf16_lossy(std::wstring_view(buffer.data(), length));
        if (buffer.size() > 32768) throw InternalFault("could not get current executable path");
        buffer.resize(buffer.size() * 2);
    }
}

unsigned long current_process_id() noexcept { return static_cast<unsigned long>(::GetCurrentProcessId()); }

// Windows delivers Ctrl-C to a thread of its own, and R sees Esc through its event loop.
void leave_signals_to_other_threads() noexcept {}

}  // namespace mivela::runtime
