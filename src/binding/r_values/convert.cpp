/*
 * Carries values across the boundary between R and C++. Incoming arguments are checked first and
 * read afterwards, with a refusal thrown as a BindingError holding the offending value. Outgoing
 * results are allocated and filled inside r_call(), so that an R error surfaces as RUnwind, and
 * are handed back as Protected. Lists are assembled from elements that are already protected, with
 * names added as a last step.
 */
#include "binding/r_values/convert.h"

#include <cstring>
#include <limits>

#include "binding/r_access/unwind.h"
#include "binding/r_values/binding_error.h"
#include "binding/r_values/r_read.h"
#include "binding/r_values/r_strings.h"

namespace mivela::binding {

// The view points into R's own cell and owns nothing, so the cell must stay reachable while the
// view is in use.
std::string_view char_text(SEXP string_cell) {
    if (string_cell == NA_STRING) return "NA";
    return {R_CHAR(string_cell), static_cast<std::size_t>(LENGTH(string_cell))};
}

namespace {

bool is_scalar_na(SEXP value) {
    // A string cell's length counts bytes, and NA_STRING has two, so the length test below would
    // miss it.
    if (TYPEOF(value) == CHARSXP) return value == NA_STRING;
    if (Rf_xlength(value) != 1) return false;
    return read_r_vector(value, [&] {
        switch (TYPEOF(value)) {
            case LGLSXP: return LOGICAL_ELT(value, 0) == NA_LOGICAL;
            case INTSXP: return INTEGER_ELT(value, 0) == NA_INTEGER;
            case REALSXP: return static_cast<bool>(R_IsNA(REAL_ELT(value, 0)));  // NaN is a number here, not NA
            case CPLXSXP: return static_cast<bool>(R_IsNA(COMPLEX_ELT(value, 0).r));
            case STRSXP: return STRING_ELT(value, 0) == NA_STRING;
            default: return false;
        }
    });
}

// A string cell's length is its byte count; as an argument it is one value.
R_xlen_t argument_length(SEXP value) { return TYPEOF(value) == CHARSXP ? 1 : Rf_xlength(value); }

// The string cell of a text argument. A cell of an ALTREP vector is used before anything
// else is allocated, since the vector need not keep it.
SEXP text_cell(SEXP value) {
    // The order of checks decides which message wins. A logical NA reports "Must not be NA."
    // rather than a type error, NULL reports an empty length, c(1, 2) reports a non-scalar, and
    // only a single value such as 5 reaches "Expected Strings got Doubles".
    if (is_scalar_na(value)) throw BindingError(BindingErrorKind::MustNotBeNA, value);
    R_xlen_t length = argument_length(value);
    if (length == 0) throw BindingError(BindingErrorKind::Empty, value);
    if (length > 1) throw BindingError(BindingErrorKind::NotScalar, value);
    switch (TYPEOF(value)) {
        case STRSXP: return read_r_vector(value, [&] { return STRING_ELT(value, 0); });
        case SYMSXP: return PRINTNAME(value);
        case CHARSXP: return value;
        default: throw BindingError(BindingErrorKind::NotText, value);
    }
}

}  // namespace

std::string as_text(SEXP value) { return std::string(char_text(text_cell(value))); }

std::string as_file_path(SEXP value) { return file_name(text_cell(value)); }

// Type is tested before length here, unlike in text_cell(), so NULL yields "Expected Logicals got
// Null". NA must be refused first: it is stored as a nonzero integer, and the final comparison
// would turn it into true.
bool as_logical_scalar(SEXP value) {
    if (is_scalar_na(value)) throw BindingError(BindingErrorKind::MustNotBeNA, value);
    if (TYPEOF(value) != LGLSXP) throw BindingError(BindingErrorKind::NotLogical, value);
    if (Rf_xlength(value) == 0) throw BindingError(BindingErrorKind::Empty, value);
    if (Rf_xlength(value) > 1) throw BindingError(BindingErrorKind::NotScalar, value);
    return read_r_vector(value, [&] { return LOGICAL_ELT(value, 0); }) != 0;
}

std::vector<int32_t> as_integer_sequence(SEXP value) {
    // Doubles are refused even when whole, so c(1, 2) fails while 1:2 passes. The region read that
    // follows requires integer storage.
    if (TYPEOF(value) != INTSXP) throw BindingError(BindingErrorKind::NotInteger, value);
    return integer_values(value);
}

SEXP as_list(SEXP value) {
    // Data frames pass too, being lists underneath. The result is the argument itself, without
    // added protection.
    if (TYPEOF(value) != VECSXP && TYPEOF(value) != NILSXP) throw BindingError(BindingErrorKind::NotList, value);
    return value;
}

SEXP make_utf8_char(std::string_view text) {
    // Checked before the narrowing cast, as R takes the length as an int. Rf_error jumps instead
    // of returning, which is why callers need r_call() around this.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        Rf_error("text of %zu bytes is too long for an R string", text.size());
    }
    return Rf_mkCharLenCE(text.data(), static_cast<int>(text.size()), CE_UTF8);
}

Protected text_result(std::string_view text) {
    return Protected(r_call([&] { return Rf_ScalarString(make_utf8_char(text)); }));
}

Protected texts_result(const std::vector<std::string>& texts) {
    return Protected(r_call([&] {
        // Each new string cell may trigger a garbage collection, so the vector has to be protected
        // while it is being filled.
        SEXP vector = Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(texts.size())));
        for (std::size_t i = 0; i < texts.size(); ++i) SET_STRING_ELT(vector, i, make_utf8_char(texts[i]));
        Rf_unprotect(1);
        return vector;
    }));
}

Protected raw_result(std::string_view bytes) {
    return Protected(r_call([&] {
        SEXP vector = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(bytes.size()));
        // An empty view may have a null data pointer, which memcpy must not receive even for zero
        // bytes.
        if (!bytes.empty()) std::memcpy(RAW(vector), bytes.data(), bytes.size());
        return vector;
    }));
}

Protected integers_result(const std::vector<int32_t>& values) {
    return Protected(r_call([&] {
        SEXP vector = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(values.size()));
        // The smallest 32-bit integer is R's NA_integer_, so an NA read by as_integer_sequence()
        // comes back as NA.
        if (!values.empty()) std::memcpy(INTEGER(vector), values.data(), values.size() * sizeof(int32_t));
        return vector;
    }));
}

Protected doubles_result(const std::vector<double>& values) {
    return Protected(r_call([&] {
        SEXP vector = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(values.size()));
        // A bytewise copy keeps NaN payloads, and with them R's distinction between NA and NaN.
        if (!values.empty()) std::memcpy(REAL(vector), values.data(), values.size() * sizeof(double));
        return vector;
    }));
}

}  // namespace mivela::binding

namespace mivela::binding {

Protected logical_result(int value) {
    // R may return its shared TRUE, FALSE or NA object here, so the result must not be modified in
    // place.
    return Protected(r_call([&] { return Rf_ScalarLogical(value); }));
}

Protected list_result(const std::vector<Protected>& elements) {
    return Protected(r_call([&] {
        SEXP list = Rf_allocVector(VECSXP, static_cast<R_xlen_t>(elements.size()));
        // The list refers to the same R objects, not copies. Storing them allocates nothing, so
        // the list needs no protection inside this body.
        for (std::size_t i = 0; i < elements.size(); ++i) SET_VECTOR_ELT(list, i, elements[i].get());
        return list;
    }));
}

Protected named_list_result(const std::vector<Protected>& elements, const std::vector<std::string>& names) {
    // Both parts are held as Protected because creating the names and setting the attribute can
    // each allocate. An R error while setting them arrives as InternalFault, not RUnwind.
    Protected list = list_result(elements);
    Protected name_vector = texts_result(names);
    set_attribute(list.get(), R_NamesSymbol, name_vector.get());
    return list;
}

}  // namespace mivela::binding
