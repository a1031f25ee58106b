#include "runtime/process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "runtime/fault.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace mivela::runtime {

namespace {
[[noreturn]] void no_executable_path() { throw InternalFault("could not get current executable path"); }
}  // namespace

#if defined(__APPLE__)
std::string executable_path() {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);  // reports the size needed
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) no_executable_path();
    // The dyld path may hold symbolic links and "..": resolve it, as /proc/self/exe is.
    char* resolved = ::realpath(buffer.data(), nullptr);
    if (resolved == nullptr) no_executable_path();
    std::string path(resolved);
    std::free(resolved);
    return path;
}
#else
std::string executable_path() {
    // readlink neither terminates nor reports truncation, so grow until the link fits.
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) no_executable_path();
        if (static_cast<std::size_t>(length) < buffer.size()) return std::string(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}
#endif

unsigned long current_process_id() noexcept { return static_cast<unsigned long>(::getpid()); }

void leave_signals_to_other_threads() noexcept {
    sigset_t blocked;
    sigfillset(&blocked);
    // A fault of this thread's own must still reach the handlers that report it (a sanitizer's).
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&blocked, fault);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

}  // namespace mivela::runtime
