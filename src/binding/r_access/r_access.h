// RAccessLock: the one process-wide lock around R calls that create or change R objects.
// It is re-entrant on the thread that holds it: a per-thread flag records ownership, and a
// nested section on that thread runs without locking again.
#pragma once

namespace mivela::binding {

class RAccessGuard {
public:
    RAccessGuard();
    ~RAccessGuard();
    RAccessGuard(const RAccessGuard&) = delete;
    RAccessGuard& operator=(const RAccessGuard&) = delete;

private:
    bool owns_lock_;
};

}  // namespace mivela::binding
