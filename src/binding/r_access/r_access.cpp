/*
 * Serialises the sections that hold a RAccessGuard, with one mutex and a flag per thread.
 */
#include "binding/r_access/r_access.h"

#include <mutex>

namespace mivela::binding {

namespace {
std::mutex r_access_mutex;
thread_local bool thread_holds_r_access = false;
}  // namespace

RAccessGuard::RAccessGuard() : owns_lock_(!thread_holds_r_access) {
    if (owns_lock_) {
        // A std::mutex must not be locked twice by one thread, hence the flag test first.
        r_access_mutex.lock();
        thread_holds_r_access = true;
    }
}

RAccessGuard::~RAccessGuard() {
    if (owns_lock_) {
        thread_holds_r_access = false;
        r_access_mutex.unlock();
    }
}

}  // namespace mivela::binding
