// std::to_chars gives the shortest text that reads back to the same value, of a double or of a
// float; R's own formatting only knows a count of digits. In the general format, as %g writes:
// a large whole double as 1.152921504606847e+18, never with more digits than it needs.
// The texts of a matrix are joined into its rows here too, and a whole answer written at once:
// R's pastes cost a 1,000-row answer more than scoring it.
#include "binding/routines/package_routines.h"

#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/frame/frame.h"
#include "binding/r_values/convert.h"
#include "lib/serving/number_text.h"

using namespace mivela::binding;

namespace {

using mivela::NumberText;
using mivela::append_number;

// The `count` values of a column-major matrix of `row_count` rows appended to `json` as JSON
// rows: arrays, or records under `keys` (JSON texts followed by ":"); `append(json, k)` writes
// the k-th value.
template <typename Append>
void append_rows(std::string& json, R_xlen_t count, R_xlen_t row_count, SEXP keys, const Append& append) {
    if (row_count <= 0 || count % row_count != 0)
        throw std::invalid_argument("The count of rows must be one positive integer that divides the values");
    const R_xlen_t columns = count / row_count;
    const bool records = TYPEOF(keys) == STRSXP;
    if (records && Rf_xlength(keys) != columns) throw std::invalid_argument("There must be one key per column");
    json += '[';
    for (R_xlen_t i = 0; i < row_count; ++i) {
        if (i) json += ',';
        json += records ? '{' : '[';
        for (R_xlen_t j = 0; j < columns; ++j) {
            if (j) json += ',';
            if (records) json += CHAR(STRING_ELT(keys, j));
            append(json, i + j * row_count);
        }
        json += records ? '}' : ']';
    }
    json += ']';
}

// A vector's values as one JSON array.
template <typename Append>
void append_array(std::string& json, R_xlen_t count, const Append& append) {
    json += '[';
    for (R_xlen_t k = 0; k < count; ++k) {
        if (k) json += ',';
        append(json, k);
    }
    json += ']';
}

}  // namespace

SEXP mivela_number_texts(SEXP values, SEXP as_float) {
    return run_package_routine("mivela_number_texts", {values, as_float}, [&] {
        if (TYPEOF(values) != REALSXP) throw std::invalid_argument("The numbers to write must be doubles");
        const bool single = as_logical_scalar(as_float);
        const double* numbers = REAL(values);
        const R_xlen_t count = Rf_xlength(values);
        std::vector<std::string> texts(static_cast<std::size_t>(count));
        char buffer[64];
        for (R_xlen_t i = 0; i < count; ++i) {
            // A float output arrives widened to a double, exactly: the cast gives it back.
            const std::to_chars_result written = single
                ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(numbers[i]), std::chars_format::general)
                : std::to_chars(buffer, buffer + sizeof buffer, numbers[i], std::chars_format::general);
            texts[static_cast<std::size_t>(i)].assign(buffer, written.ptr);
        }
        return texts_result(texts);
    });
}

SEXP mivela_json_rows(SEXP texts, SEXP rows, SEXP keys) {
    return run_package_routine("mivela_json_rows", {texts, rows, keys}, [&] {
        if (TYPEOF(texts) != STRSXP) throw std::invalid_argument("The texts to join must be a character vector");
        if (TYPEOF(rows) != INTSXP || Rf_xlength(rows) != 1)
            throw std::invalid_argument("The count of rows must be one positive integer that divides the values");
        std::string json;
        append_rows(json, Rf_xlength(texts), INTEGER(rows)[0], keys,
                    [&](std::string& out, R_xlen_t k) { out += CHAR(STRING_ELT(texts, k)); });
        return text_result(json);
    });
}

// The answer's JSON object written at once into one raw vector, which httpuv sends as it is: a
// text as long as a 1,000-row answer costs R more to make (its hash in the string cache, its
// check for ASCII) than writing its numbers.
SEXP mivela_json_object(SEXP keys, SEXP values, SEXP kinds, SEXP columns) {
    return run_package_routine("mivela_json_object", {keys, values, kinds, columns}, [&] {
        const R_xlen_t members = Rf_xlength(keys);
        if (TYPEOF(keys) != STRSXP || TYPEOF(values) != VECSXP || TYPEOF(kinds) != INTSXP || TYPEOF(columns) != VECSXP ||
            Rf_xlength(values) != members || Rf_xlength(kinds) != members || Rf_xlength(columns) != members)
            throw std::invalid_argument("Each member needs its key, value, kind of number text and column keys");
        std::string json = "{";
        for (R_xlen_t m = 0; m < members; ++m) {
            if (m) json += ',';
            json += CHAR(STRING_ELT(keys, m));
            const SEXP value = VECTOR_ELT(values, m);
            if (TYPEOF(value) == STRSXP && Rf_xlength(value) == 1) {
                json += CHAR(STRING_ELT(value, 0));
                continue;
            }
            if (TYPEOF(value) != REALSXP) throw std::invalid_argument("A member's value must be doubles or one JSON text");
            const int kind = INTEGER(kinds)[m];
            if (kind < 0 || kind > 2) throw std::invalid_argument("The kind of number text must be 0, 1 or 2");
            const NumberText text = static_cast<NumberText>(kind);
            const double* numbers = REAL(value);
            const R_xlen_t count = Rf_xlength(value);
            // About what a float's shortest text takes, so that the text seldom grows.
            json.reserve(json.size() + static_cast<std::size_t>(count) * 14 + 64);
            const auto append = [&](std::string& out, R_xlen_t k) { append_number(out, numbers[k], text); };
            const SEXP dims = Rf_getAttrib(value, R_DimSymbol);
            if (Rf_isNull(dims)) {
                append_array(json, count, append);
            } else {
                if (TYPEOF(dims) != INTSXP || Rf_xlength(dims) != 2) throw std::invalid_argument("A member's doubles must be a vector or a matrix");
                append_rows(json, count, INTEGER(dims)[0], VECTOR_ELT(columns, m), append);
            }
        }
        json += '}';
        return raw_result(json);
    });
}
