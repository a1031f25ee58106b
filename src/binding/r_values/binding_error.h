// BindingError: the binding layer's error value. Each kind has one fixed display text, which
// is exactly the text of the R error a module routine raises for it; the package's own routines
// hand R its failure text, condition class and runtime code as a value instead.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "binding/r_access/protection.h"
#include "binding/r_access/r_headers.h"

namespace mivela::binding {

enum class BindingErrorKind {
    Evaluation,        // "Evaluation error in " + rendering of the carried value + "."
    MustNotBeNA,       // "Must not be NA."
    Empty,             // "Expected non zero length"
    NotScalar,         // "Expected Scalar, got " + type name
    NotText,           // "Expected Strings got " + type name
    NotLogical,        // "Expected Logicals got " + type name
    NotInteger,        // "Expected Integers got " + type name
    NotList,           // "Expected List got " + type name
    NotExternalPtr,    // "Expected ExternalPtr got " + type name
    WrongHandleClass,  // "Incorrect external pointer type " + expected tag text
    NullHandle,        // "expected non-null pointer in externalptr, instead " + rendering
};

class BindingError : public std::exception {
public:
    // The carried value stays registered for as long as the error exists.
    BindingError(BindingErrorKind kind, SEXP value, std::string expected_tag = {})
        : kind_(kind), value_(value), expected_tag_(std::move(expected_tag)) {}
    // An evaluation error of a stage: `condition_class` (static text) and the runtime's code.
    BindingError(SEXP value, const char* condition_class, int code)
        : kind_(BindingErrorKind::Evaluation), value_(value), condition_class_(condition_class), code_(code) {}

    BindingErrorKind kind() const noexcept { return kind_; }
    SEXP value() const noexcept { return value_.get(); }
    std::string display_text() const;
    // The message of the condition R raises from a package routine's failure value.
    std::string failure_text() const;
    const char* condition_class() const noexcept;
    int code() const noexcept { return code_; }
    const char* what() const noexcept override { return "binding error"; }

private:
    BindingErrorKind kind_;
    Protected value_;
    std::string expected_tag_;
    const char* condition_class_ = nullptr;
    int code_ = no_runtime_code;

public:
    static constexpr int no_runtime_code = -1;
};

// A refusal of a package routine that R raises with its own condition class (static text).
class ClassedRefusal : public std::invalid_argument {
public:
    ClassedRefusal(const char* condition_class, const std::string& text)
        : std::invalid_argument(text), condition_class_(condition_class) {}
    const char* condition_class() const noexcept { return condition_class_; }

private:
    const char* condition_class_;
};

// The condition classes of failures that name no stage.
inline constexpr const char native_error_class[] = "mivela_native_error";
inline constexpr const char invalid_handle_class[] = "mivela_invalid_handle_error";

// The name users see for an R value's type ("Doubles", "List", "ExternalPtr", ...).
const char* r_type_name(SEXP value);

// How an R value appears inside a display text: a character vector as ["a", NA_CHARACTER],
// an external pointer as ExternalPtr.
std::string render_r_value(SEXP value);

}  // namespace mivela::binding
