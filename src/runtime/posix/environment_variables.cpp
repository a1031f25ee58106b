/*
 * Reads and sets process environment variables; a value is handed out only after a byte-by-byte
 * check that it is well-formed UTF-8.
 */
#include "runtime/environment_variables.h"

#include <cstdlib>
#include <string_view>

namespace mivela::runtime {

namespace {

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (byte < 0x80) {
            ++i;
            continue;
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
            // E0 80 80 would spell U+0000 in three bytes, and ED A0 80 the surrogate U+D800; the
            // narrowed second-byte range rejects both.
            if (byte == 0xE0) low = 0xA0;
            if (byte == 0xED) high = 0x9F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4;
            if (byte == 0xF0) low = 0x90;
            if (byte == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // Must come before the reads below: a lone E2 at the end has 1 byte left of the 3 it
        // needs.
        if (text.size() - i < length) return false;
        auto second = static_cast<unsigned char>(text[i + 1]);
        if (second < low || second > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

std::optional<std::string> text_variable(const char* name) {
    const char* value = std::getenv(name);
    // Unset and ill-formed both give nullopt; set but empty gives an empty string.
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// The 1 makes setenv replace a value already present.
void set_text_variable(const char* name, const char* value) { ::setenv(name, value, 1); }

}  // namespace mivela::runtime
