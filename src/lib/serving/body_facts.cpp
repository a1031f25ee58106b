#include "lib/serving/body_facts.h"

#include <initializer_list>

namespace mivela {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// What may come before a whole number's digits (or its minus) in a decimal number.
bool part_of_decimal(unsigned char c) { return is_digit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

// A run of ten digits or more that is not part of a decimal number: an integer that may be
// beyond 32 bits, which yyjsonr gives as integer64 (inside a text too: the slower path is right).
bool big_integer_at(const unsigned char* bytes, std::size_t count, std::size_t start, std::size_t end) {
    if (end - start < 10) return false;
    if (end < count && (bytes[end] == '.' || bytes[end] == 'e' || bytes[end] == 'E')) return false;
    std::size_t before = start;
    if (before > 0 && bytes[before - 1] == '-') --before;
    return before == 0 || !part_of_decimal(bytes[before - 1]);
}

// The bytes the scan stops at, inside texts and outside them; the runs of other bytes between
// them, most of a body, are skipped in a tight loop.
struct StopBytes {
    bool in_text[256] = {};
    bool outside[256] = {};
    constexpr StopBytes() {
        for (const unsigned char c : {'\0', '\\', '"'}) in_text[c] = outside[c] = true;
        for (const unsigned char c : {'[', ']', '{', '}'}) outside[c] = true;
        for (unsigned char c = '0'; c <= '9'; ++c) in_text[c] = outside[c] = true;
    }
};
constexpr StopBytes stop_bytes;

}  // namespace

BodyFacts body_facts(const unsigned char* bytes, std::size_t count) {
    BodyFacts facts;
    int32_t depth = 0;
    int32_t& deepest = facts.depth;
    bool in_text = false;
    bool& nul_byte = facts.nul_byte;
    bool& nul_escape = facts.nul_escape;
    bool& big_integer = facts.big_integer;
    for (std::size_t i = 0; i < count; ++i) {
        const bool* stops = in_text ? stop_bytes.in_text : stop_bytes.outside;
        while (i < count && !stops[bytes[i]]) ++i;
        if (i == count) break;
        const unsigned char c = bytes[i];
        if (c == 0) {
            nul_byte = true;
        } else if (c == '\\') {
            if (i + 5 < count && bytes[i + 1] == 'u' && bytes[i + 2] == '0' && bytes[i + 3] == '0' &&
                bytes[i + 4] == '0' && bytes[i + 5] == '0') {
                nul_escape = true;
            }
            ++i;
        } else if (c == '"') {
            in_text = !in_text;
        } else if (is_digit(c)) {
            std::size_t end = i;
            while (end < count && is_digit(bytes[end])) ++end;
            if (!big_integer) big_integer = big_integer_at(bytes, count, i, end);
            i = end - 1;
        } else if (c == '[' || c == '{') {  // a stop only outside texts
            if (++depth > deepest) deepest = depth;
        } else {
            --depth;
        }
    }
    return facts;
}

}  // namespace mivela
