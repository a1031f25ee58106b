// SessionError: a failure of the module's own operations. The kind says which stage failed and
// puts a fixed prefix before the detail that the failing operation wrote.
#pragma once

#include <exception>
#include <string>

#include "binding/r_values/binding_error.h"

namespace mivela {

// TimeLimit: predict()'s run was stopped at the time limit its caller set.
enum class SessionErrorKind { ModelLoad, Inference, DataConversion, InputValidation, ExecutionProvider, TimeLimit };

class SessionError : public std::exception {
public:
    SessionError(SessionErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    SessionErrorKind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    // The runtime's error code when the runtime's failure is the cause, or no_runtime_code.
    int code() const noexcept { return code_; }
    void set_code(int code) noexcept { code_ = code; }
    // The kind's prefix followed by the detail, nothing added.
    std::string to_text() const;
    // The R condition class of the kind ("mivela_inference_error", ...).
    const char* condition_class() const noexcept;
    // The evaluation-kind BindingError carrying a one-element character vector with to_text(),
    // the kind's condition class and the runtime's code.
    binding::BindingError to_binding_error() const;
    const char* what() const noexcept override { return detail_.c_str(); }

private:
    SessionErrorKind kind_;
    std::string detail_;
    int code_ = binding::BindingError::no_runtime_code;
};

// Runs a method body whose SessionErrors must reach R as BindingErrors.
template <typename Body>
auto converting_session_errors(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const SessionError& error) {
        throw error.to_binding_error();
    }
}

}  // namespace mivela
