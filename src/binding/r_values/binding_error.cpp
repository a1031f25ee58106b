/*
 * Words a binding failure for its reader. The error's kind picks a fixed sentence, and the carried
 * value fills the gap, either as a bare type name or rendered in full. The rendering recurses
 * through calls, so a failed expression can be shown with its arguments. Failure text starts from
 * that same sentence but replaces or prefixes it for evaluation and handle failures, while the
 * condition class is settled separately from the kind.
 */
#include "binding/r_values/binding_error.h"

#include <array>
#include <cstdio>

#include "binding/r_values/quoted_text.h"
#include "binding/r_values/r_read.h"

namespace mivela::binding {

namespace {

// Indexed by R's numeric type code, so order matters: 13 is INTSXP and 14 is REALSXP. The two
// "Unknown" entries fill codes 11 and 12, which R leaves unused; dropping them would shift every
// later name.
constexpr std::array<const char*, 26> type_names = {
    "Null",    "Symbol",  "Pairlist", "Function",    "Environment", "Promise",  "Language",
    "Special", "Builtin", "Rstr",     "Logicals",    "Unknown",     "Unknown",  "Integers",
    "Doubles", "Complexes", "Strings", "Dot",        "Any",         "List",     "Expressions",
    "Bytecode", "ExternalPtr", "WeakRef", "Raw",     "S4",
};

std::string render_character_vector(SEXP value) {
    std::string out = "[";
    for (R_xlen_t i = 0; i < Rf_xlength(value); ++i) {
        if (i > 0) out += ", ";
        // Rendered at once: an ALTREP vector need not keep the cell it makes.
        SEXP element = read_r_vector(value, [&] { return STRING_ELT(value, i); });
        // NA is recognised by the identity of its cell, so the ordinary string "NA" is still
        // quoted, and c("a", NA) reads ["a", NA_CHARACTER].
        if (element == NA_STRING) {
            out += "NA_CHARACTER";
        } else {
            out += quote_text({R_CHAR(element), static_cast<std::size_t>(LENGTH(element))});
        }
    }
    return out + "]";
}

// Fifteen significant digits hide binary rounding: 0.1 prints as 0.1, 3 as 3 and 1e15 as 1e+15.
// The longest such form, with sign and three-digit exponent, fits the buffer.
std::string render_number(double number) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.15g", number);
    return buffer;
}

// A short, R-like form for values that only appear inside a failed call's text. Long vectors
// are summarised rather than written out, since they may hold a whole data set.
std::string render_other(SEXP value) {
    switch (TYPEOF(value)) {
        case NILSXP: return "NULL";
        case SYMSXP: return std::string("`") + R_CHAR(PRINTNAME(value)) + "`";
        // Function and arguments go back through render_r_value(), so nested calls unfold.
        // Argument names are dropped: f(x, n = 1) becomes `f`(`x`, 1).
        case LANGSXP: {
            std::string out = render_r_value(CAR(value)) + "(";
            for (SEXP arg = CDR(value); arg != R_NilValue; arg = CDR(arg)) {
                if (arg != CDR(value)) out += ", ";
                out += render_r_value(CAR(arg));
            }
            return out + ")";
        }
        case REALSXP:
            if (Rf_xlength(value) == 1) return render_number(read_r_vector(value, [&] { return REAL_ELT(value, 0); }));
            break;
        case INTSXP:
            // A factor's integer is only a level code and would mislead as a number, so a
            // single-element factor falls through to <Integers of length 1>.
            if (Rf_xlength(value) == 1 && !inherits(value, "factor")) {
                return render_number(read_r_vector(value, [&] { return INTEGER_ELT(value, 0); }));
            }
            break;
        default: break;
    }
    return std::string("<") + r_type_name(value) + " of length " + std::to_string(Rf_xlength(value)) + ">";
}

}  // namespace

// The bounds check covers type codes beyond the table, which would otherwise index past its end.
const char* r_type_name(SEXP value) {
    auto code = static_cast<std::size_t>(TYPEOF(value));
    return code < type_names.size() ? type_names[code] : "Unknown";
}

std::string render_r_value(SEXP value) {
    switch (TYPEOF(value)) {
        case STRSXP: return render_character_vector(value);
        case EXTPTRSXP: return "ExternalPtr";
        default: return render_other(value);
    }
}

std::string BindingError::display_text() const {
    SEXP value = value_.get();
    switch (kind_) {
        case BindingErrorKind::Evaluation: return "Evaluation error in " + render_r_value(value) + ".";
        case BindingErrorKind::MustNotBeNA: return "Must not be NA.";
        case BindingErrorKind::Empty: return "Expected non zero length";
        case BindingErrorKind::NotScalar: return std::string("Expected Scalar, got ") + r_type_name(value);
        case BindingErrorKind::NotText: return std::string("Expected Strings got ") + r_type_name(value);
        case BindingErrorKind::NotLogical: return std::string("Expected Logicals got ") + r_type_name(value);
        case BindingErrorKind::NotInteger: return std::string("Expected Integers got ") + r_type_name(value);
        case BindingErrorKind::NotList: return std::string("Expected List got ") + r_type_name(value);
        case BindingErrorKind::NotExternalPtr: return std::string("Expected ExternalPtr got ") + r_type_name(value);
        case BindingErrorKind::WrongHandleClass: return "Incorrect external pointer type " + expected_tag_;
        case BindingErrorKind::NullHandle:
            return "expected non-null pointer in externalptr, instead " + render_r_value(value);
    }
    // Reached only by a value outside the enumeration. With no default case above, a compiler can
    // warn when a new kind lacks its text.
    return {};
}

namespace {
const char dead_handle_text[] =
    "This session is not loaded in this R process: a session that was saved and restored, or "
    "sent to another process (such as a parallel worker), arrives empty. Load the model again "
    "with RSession$from_path(path); to score in parallel, use predict(session, newdata, "
    "chunk_size = ) on a future plan, which loads the model on each worker.";
}  // namespace

std::string BindingError::failure_text() const {
    SEXP value = value_.get();
    switch (kind_) {
        case BindingErrorKind::Evaluation:
            // A single non-NA string is taken as the finished message: "boom" gives boom here,
            // where display_text() gives Evaluation error in ["boom"]. Other values keep the
            // rendered form.
            if (TYPEOF(value) == STRSXP && Rf_xlength(value) == 1 && STRING_ELT(value, 0) != NA_STRING) {
                return R_CHAR(STRING_ELT(value, 0));
            }
            return display_text();
        case BindingErrorKind::NullHandle: return dead_handle_text;
        case BindingErrorKind::WrongHandleClass:
        case BindingErrorKind::NotExternalPtr: return "Not a usable mivela handle: " + display_text();
        default: return display_text();
    }
}

const char* BindingError::condition_class() const noexcept {
    // A class given by the failing stage wins over the one derived from the kind. It is returned
    // as a bare pointer, hence the need for static text.
    if (condition_class_ != nullptr) return condition_class_;
    switch (kind_) {
        case BindingErrorKind::NullHandle:
        case BindingErrorKind::WrongHandleClass:
        case BindingErrorKind::NotExternalPtr: return invalid_handle_class;
        default: return native_error_class;
    }
}

}  // namespace mivela::binding
