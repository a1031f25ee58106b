#include "binding/r_access/unwind.h"

#include <csetjmp>
#include <mutex>

#include "runtime/fault.h"

namespace mivela::binding {

namespace {
std::mutex r_access_mutex;
thread_local bool thread_holds_r_access = false;
}  // namespace

RAccessGuard::RAccessGuard() : owns_lock_(!thread_holds_r_access) {
    if (owns_lock_) {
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

namespace {

// One preserved token serves every call: it only holds a pending jump between R's unwinding
// and the frame resuming it, and no R code runs in between.
SEXP unwind_token = nullptr;
SEXP held_token = nullptr;

SEXP preserved_token() {
    SEXP token = Rf_protect(R_MakeUnwindCont());
    R_PreserveObject(token);
    Rf_unprotect(1);
    return token;
}

struct ProtectedCall {
    void (*body)(void*);
    void* data;
    SEXP token;
};

SEXP run_body(void* data) {
    auto* call = static_cast<ProtectedCall*>(data);
    call->body(call->data);
    return R_NilValue;
}

void jump_back_on_unwind(void* jump_buffer, Rboolean jump) {
    if (jump) std::longjmp(*static_cast<std::jmp_buf*>(jump_buffer), 1);
}

}  // namespace

void ensure_unwind_token() {
    if (held_token == nullptr) held_token = preserved_token();
    if (unwind_token == nullptr) unwind_token = preserved_token();
}

SEXP held_jump_token() { return held_token; }

namespace detail {

void protect_r_call(void (*body)(void*), void* data, SEXP token) {
    ensure_unwind_token();
    // In memory (its address goes to R), so that the jump back cannot clobber the token.
    ProtectedCall call{body, data, token != nullptr ? token : unwind_token};
    std::jmp_buf jump_buffer;
    if (setjmp(jump_buffer)) throw RUnwind(call.token);
    R_UnwindProtect(run_body, &call, jump_back_on_unwind, &jump_buffer, call.token);
    // The token keeps the body's value alive otherwise; nothing needs it after this point.
    SETCAR(call.token, R_NilValue);
}

}  // namespace detail

void set_attribute(SEXP object, SEXP name, SEXP value) {
    RAccessGuard guard;
    try {
        unwind_protect([&] { Rf_setAttrib(object, name, value); });
    } catch (const RUnwind&) {
        // The pending R jump is dropped on purpose: the call reports its own error instead.
        throw InternalFault("R has thrown an error.");
    }
}

}  // namespace mivela::binding
