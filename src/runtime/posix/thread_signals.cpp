#include "runtime/thread_signals.h"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace mivela::runtime {

void leave_signals_to_other_threads() noexcept {
    sigset_t blocked;
    sigfillset(&blocked);
    // A fault of this thread's own must still reach the handlers that report it (a sanitizer's).
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&blocked, fault);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

}  // namespace mivela::runtime
