/*
 * Appends one number to a JSON text by way of a stack buffer, leaving what the string already
 * holds in place.
 */
#include "lib/serving/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace mivela {

void append_number(std::string& json, double value, NumberText kind) {
    if (!std::isfinite(value)) {
        json += "null";
        return;
    }
    // Room for the longest case: "%.0f" of the largest double gives 309 digits, plus a sign and
    // the final null.
    char buffer[400];
    if (kind == NumberText::whole) {
        const int length = std::snprintf(buffer, sizeof buffer, "%.0f", value);
        json.append(buffer, static_cast<std::size_t>(length));
        return;
    }
    // A float arrives widened to a double, exactly: the cast gives it back.
    const std::to_chars_result written = kind == NumberText::shortest_float
        ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value), std::chars_format::general)
        : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general);
    // to_chars writes no final null, so ptr marks the end.
    json.append(buffer, written.ptr);
}

}  // namespace mivela
