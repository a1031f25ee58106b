// Calling R from C++ without letting an R error long-jump across C++ frames.
//
// An R error (or any other R jump) inside `unwind_protect` is caught by R_UnwindProtect, brought
// back here, and thrown as `RUnwind`. The routine frame lets every C++ object of the call be
// destroyed and only then resumes R's jump, so the user sees R's own condition.
//
// RAccessGuard: the one process-wide lock around R calls that create or change R objects.
// It is re-entrant on the thread that holds it: a per-thread flag records ownership, and a
// nested section on that thread runs without locking again.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "binding/r_access/r_headers.h"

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

class RUnwind : public std::exception {
public:
    explicit RUnwind(SEXP token) noexcept : token_(token) {}
    SEXP token() const noexcept { return token_; }
    const char* what() const noexcept override { return "R raised an error"; }

private:
    SEXP token_;
};

namespace detail {
// Runs body(data) under R_UnwindProtect; throws RUnwind when R jumps out of it. `token` keeps
// the jump: the shared one, or a caller's own for a jump that must wait while other R calls run.
void protect_r_call(void (*body)(void*), void* data, SEXP token = nullptr);
}  // namespace detail

// The continuation token is made once, before the first C++ object of a call exists, so that
// its own allocation can never fail in the middle of C++ frames.
void ensure_unwind_token();

// A second token, made with the first: it keeps a jump that waits while other R calls run.
SEXP held_jump_token();

// `code` must call only R's C interface: a C++ exception cannot pass through R's frames.
template <typename Code>
auto unwind_protect(Code&& code) -> std::invoke_result_t<Code&> {
    using Result = std::invoke_result_t<Code&>;
    if constexpr (std::is_void_v<Result>) {
        detail::protect_r_call(
            [](void* data) noexcept { (*static_cast<std::remove_reference_t<Code>*>(data))(); }, &code);
    } else {
        Result result{};
        auto store = [&]() noexcept { result = code(); };
        detail::protect_r_call([](void* data) noexcept { (*static_cast<decltype(store)*>(data))(); },
                               &store);
        return result;
    }
}

// As unwind_protect(), with the jump kept in `token` (made with R_MakeUnwindCont and preserved).
template <typename Code>
void unwind_protect_into(SEXP token, Code&& code) {
    detail::protect_r_call([](void* data) noexcept { (*static_cast<std::remove_reference_t<Code>*>(data))(); }, &code,
                           token);
}

// R calls that create or change R objects: under the RAccessLock, R errors turned into RUnwind.
template <typename Code>
auto r_call(Code&& code) -> std::invoke_result_t<Code&> {
    RAccessGuard guard;
    return unwind_protect(std::forward<Code>(code));
}

// Setting an attribute: an R error inside is not resumed but reported as the internal fault
// "R has thrown an error.", which ends the call in progress.
void set_attribute(SEXP object, SEXP name, SEXP value);

}  // namespace mivela::binding
