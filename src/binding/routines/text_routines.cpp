// std::to_chars gives the shortest text that reads back to the same value, of a double or of a
// float; R's own formatting only knows a count of digits. In the general format, as %g writes:
// a large whole double as 1.152921504606847e+18, never with more digits than it needs.
// The texts of a matrix are joined into its rows here too: R's pastes cost a 1,000-row answer
// more than scoring it.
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

// The `count` values of a column-major matrix of `rows` rows as JSON rows: arrays, or records
// under `keys` (JSON texts followed by ":"); `append(json, k)` writes the k-th value.
template <typename Append>
std::string json_rows(R_xlen_t count, SEXP rows, SEXP keys, const Append& append) {
    if (TYPEOF(rows) != INTSXP || Rf_xlength(rows) != 1 || INTEGER(rows)[0] <= 0 || count % INTEGER(rows)[0] != 0)
        throw std::invalid_argument("The count of rows must be one positive integer that divides the values");
    const R_xlen_t row_count = INTEGER(rows)[0];
    const R_xlen_t columns = count / row_count;
    const bool records = TYPEOF(keys) == STRSXP;
    if (records && Rf_xlength(keys) != columns) throw std::invalid_argument("There must be one key per column");
    std::string json = "[";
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
    return json;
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
        return text_result(json_rows(Rf_xlength(texts), rows, keys,
                                     [&](std::string& json, R_xlen_t k) { json += CHAR(STRING_ELT(texts, k)); }));
    });
}

SEXP mivela_json_numbers(SEXP values, SEXP rows, SEXP keys, SEXP kind) {
    return run_package_routine("mivela_json_numbers", {values, rows, keys, kind}, [&] {
        if (TYPEOF(values) != REALSXP) throw std::invalid_argument("The numbers to write must be doubles");
        if (TYPEOF(kind) != INTSXP || Rf_xlength(kind) != 1 || INTEGER(kind)[0] < 0 || INTEGER(kind)[0] > 2)
            throw std::invalid_argument("The kind of number text must be 0, 1 or 2");
        const NumberText text = static_cast<NumberText>(INTEGER(kind)[0]);
        const double* numbers = REAL(values);
        const R_xlen_t count = Rf_xlength(values);
        const auto append = [&](std::string& json, R_xlen_t k) { append_number(json, numbers[k], text); };
        if (!Rf_isNull(rows)) return text_result(json_rows(count, rows, keys, append));
        // A vector: one array.
        std::string json = "[";
        for (R_xlen_t k = 0; k < count; ++k) {
            if (k) json += ',';
            append(json, k);
        }
        json += ']';
        return text_result(json);
    });
}
