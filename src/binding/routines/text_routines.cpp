// std::to_chars gives the shortest text that reads back to the same value, of a double or of a
// float; R's own formatting only knows a count of digits. In the general format, as %g writes:
// a large whole double as 1.152921504606847e+18, never with more digits than it needs.
#include "binding/routines/text_routines.h"

#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/frame/frame.h"
#include "binding/r_values/convert.h"

using namespace mivela::binding;

SEXP mivela_number_texts(SEXP values, SEXP as_float) {
    return run_routine("mivela_number_texts", {values, as_float}, [&] {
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
