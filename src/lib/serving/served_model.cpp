/*
 * Builds the JSON body of a refusal in one string: the status is turned into a reason text, and
 * that text, the message and the class each go through the same escaping.
 */
#include "lib/serving/served_model.h"

#include <cstdio>

namespace mivela {

void append_json_string(std::string& json, const std::string& text) {
    json += '"';
    // Unsigned, so that the bytes of multi-byte UTF-8 (0x80 and above) are not negative, fail the
    // c < 0x20 test and are copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': json += "\\\""; break;
            case '\\': json += "\\\\"; break;
            case '\n': json += "\\n"; break;
            case '\r': json += "\\r"; break;
            case '\t': json += "\\t"; break;
            case '\b': json += "\\b"; break;
            case '\f': json += "\\f"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    json += escaped;
                } else {
                    json += static_cast<char>(c);
                }
        }
    }
    json += '"';
}

namespace {

const char* status_text(int status) {
    switch (status) {
        case 400: return "400 - Bad request";
        case 411: return "411 - Length required";
        case 413: return "413 - Payload too large";
        case 415: return "415 - Unsupported media type";
        case 503: return "503 - Service unavailable";
        // A status not listed reads as a 500 here.
        default: return "500 - Internal server error";
    }
}

}  // namespace

std::string error_json(const Refusal& refusal) {
    std::string json = "{\"error\":";
    append_json_string(json, status_text(refusal.status));
    json += ",\"message\":";
    append_json_string(json, refusal.message);
    json += ",\"class\":";
    append_json_string(json, refusal.condition_class);
    json += '}';
    return json;
}

}  // namespace mivela
