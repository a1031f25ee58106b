// BindingError: the binding layer's error value. Each kind has one fixed display text, which
// is exactly the text of the R error raised for it.
#pragma once

#include <exception>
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

    BindingErrorKind kind() const noexcept { return kind_; }
    SEXP value() const noexcept { return value_.get(); }
    std::string display_text() const;
    const char* what() const noexcept override { return "binding error"; }

private:
    BindingErrorKind kind_;
    Protected value_;
    std::string expected_tag_;
};

// The name users see for an R value's type ("Doubles", "List", "ExternalPtr", ...).
const char* r_type_name(SEXP value);

// How an R value appears inside a display text: a character vector as ["a", NA_CHARACTER],
// an external pointer as ExternalPtr.
std::string render_r_value(SEXP value);

}  // namespace mivela::binding
