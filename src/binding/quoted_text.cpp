/*
 * Puts a text in double quotes and escapes the quotes, backslashes and control characters in it.
 */
#include "binding/quoted_text.h"

#include <cstdio>

namespace mivela::binding {

// Provisional ASCII-only version.
std::string quote_text(std::string_view text) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up are not negative and pass unchanged below, not as
    // control characters.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buffer[16];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace mivela::binding
