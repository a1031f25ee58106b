// The frame every registered routine runs in.
//
// It registers the R arguments, runs the body (argument conversion, the method, conversion of
// the result), and turns every failure into exactly one R error (a module routine, run_routine)
// or into a failure value that R raises as a classed condition (a package routine,
// run_package_routine), and R's interrupt during the call into R's interrupt condition. All C++
// objects of the call live inside `run_frame`; the R error or the interrupt is raised, the
// failure value made, or R's own pending jump resumed, only after that function has returned
// and everything in it has been destroyed.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "binding/frame/interrupt.h"
#include "binding/r_access/protection.h"
#include "binding/r_access/r_headers.h"
#include "binding/r_access/unwind.h"
#include "binding/r_values/binding_error.h"
#include "runtime/fault.h"

namespace mivela::binding {

namespace detail {

struct FrameOutcome {
    SEXP result = nullptr;
    SEXP unwind_token = nullptr;  // set when R's own error must be resumed
    bool failed = false;          // set when the error-text slot holds the error to raise
    bool interrupted = false;     // set when R's interrupt stopped the call
    // The failure's condition class (static text) and the runtime's code, for failure values.
    const char* condition_class = native_error_class;
    int code = BindingError::no_runtime_code;
};

// Which text a failure leaves in the slot: a module routine's R error text, or the message of a
// package routine's failure value.
enum class FailureForm { module_text, failure_value };

// Copies `text` into the process-wide error-text slot, releasing the previous text.
void store_error_text(const std::string& text) noexcept;
std::string panicked_text(const char* r_name);
[[noreturn]] void raise_stored_error();
[[noreturn]] void raise_interruption();

template <typename MakeText>
void fail_with(FrameOutcome& outcome, MakeText make_text) noexcept {
    try {
        store_error_text(make_text());
    } catch (const RUnwind& unwind) {  // R raised while the text was made: its error is the one
        outcome.unwind_token = unwind.token();
        return;
    } catch (...) {
        store_error_text("out of memory while reporting an error");
    }
    outcome.failed = true;
}

// list(class = , message = , code = ) of class "mivela_failure", the message from the slot.
SEXP stored_failure_value(const FrameOutcome& outcome);

template <FailureForm form, typename Body>
FrameOutcome run_frame(const char* r_name, std::initializer_list<SEXP> args, Body& body) noexcept {
    FrameOutcome outcome;
    try {
        std::vector<Protected> arguments;
        arguments.reserve(args.size());
        for (SEXP arg : args) arguments.emplace_back(arg);
        Protected result = body();
        outcome.result = result.get();
    } catch (const RUnwind& unwind) {
        outcome.unwind_token = unwind.token();
    } catch (const RInterrupted&) {
        outcome.interrupted = true;
    } catch (const BindingError& error) {
        outcome.condition_class = error.condition_class();
        outcome.code = error.code();
        fail_with(outcome, [&] { return form == FailureForm::module_text ? error.display_text() : error.failure_text(); });
    } catch (const InternalFault& fault) {
        fail_with(outcome, [&] { return fault.has_message() ? std::string(fault.what()) : panicked_text(r_name); });
    } catch (const ClassedRefusal& refusal) {
        outcome.condition_class = refusal.condition_class();
        fail_with(outcome, [&] { return std::string(refusal.what()); });
    } catch (const std::exception& error) {
        fail_with(outcome, [&] { return std::string(error.what()); });
    } catch (...) {
        fail_with(outcome, [&] { return panicked_text(r_name); });
    }
    return outcome;
}

// Runs the frame; R's own pending error is resumed and R's interrupt raised here, outside it.
template <FailureForm form, typename Body>
FrameOutcome settled_frame(const char* r_name, std::initializer_list<SEXP> args, Body& body) {
    ensure_unwind_token();
    FrameOutcome outcome = run_frame<form>(r_name, args, body);
    if (outcome.unwind_token != nullptr) R_ContinueUnwind(outcome.unwind_token);
    if (outcome.interrupted) raise_interruption();
    return outcome;
}

}  // namespace detail

// `r_name` is the R-level name of the function or method; `body` returns the registered result.
template <typename Body>
SEXP run_routine(const char* r_name, std::initializer_list<SEXP> args, Body&& body) {
    detail::FrameOutcome outcome = detail::settled_frame<detail::FailureForm::module_text>(r_name, args, body);
    if (outcome.failed) detail::raise_stored_error();
    return outcome.result;
}

// As run_routine, but a failure is returned as a value of class "mivela_failure" that R raises
// (R/utils.R): its stage's condition class, its message and the runtime's code, never a text
// that R would have to read. R's own errors and interrupts still leave as R's conditions.
template <typename Body>
SEXP run_package_routine(const char* r_name, std::initializer_list<SEXP> args, Body&& body) {
    detail::FrameOutcome outcome = detail::settled_frame<detail::FailureForm::failure_value>(r_name, args, body);
    if (outcome.failed) return detail::stored_failure_value(outcome);
    return outcome.result;
}

// As run_routine, but the failure's text (the one run_routine raises) comes back in a failure
// value, for R to raise with mivela_raise_module_text (raise_module_text): a method called per
// row then sets up the handler that classes the error only when there is one.
[[noreturn]] void raise_module_text(const char* text);

template <typename Body>
SEXP run_routine_returning_failure(const char* r_name, std::initializer_list<SEXP> args, Body&& body) {
    detail::FrameOutcome outcome = detail::settled_frame<detail::FailureForm::module_text>(r_name, args, body);
    if (outcome.failed) return detail::stored_failure_value(outcome);
    return outcome.result;
}

}  // namespace mivela::binding
