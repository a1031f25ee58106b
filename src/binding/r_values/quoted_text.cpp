#include "binding/r_values/quoted_text.h"

#include <algorithm>
#include <cstddef>

#include "binding/r_values/unicode_tables.h"

namespace mivela::binding {

namespace {

bool in_ranges(char32_t c, const unicode::CodePointRange* ranges, std::size_t count) {
    const unicode::CodePointRange* end = ranges + count;
    // First range whose end is not below c; c is in the set only if that range starts by c.
    const unicode::CodePointRange* it = std::lower_bound(
        ranges, end, c, [](const unicode::CodePointRange& r, char32_t v) { return r.last < v; });
    return it != end && it->first <= c;
}

bool needs_escape(char32_t c) {
    return in_ranges(c, unicode::unprintable, unicode::unprintable_count) ||
           in_ranges(c, unicode::grapheme_extend, unicode::grapheme_extend_count);
}

// Length of the well-formed UTF-8 sequence starting at text[i] and its code point, or 0 when
// the bytes there do not form one. Overlongs, surrogates and values past U+10FFFF are
// rejected through the allowed range of the second byte. On a 0, `rejected` (when given)
// receives how many bytes the failed attempt spans: the lead byte and the continuation bytes
// that still fitted.
std::size_t decode(std::string_view text, std::size_t i, char32_t& code, std::size_t* rejected = nullptr) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0f;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        if (rejected) *rejected = 1;
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= text.size() || byte(i + k) < low || byte(i + k) > high) {
            if (rejected) *rejected = k;
            return 0;
        }
        unsigned char b = byte(i + k);
        low = 0x80;
        high = 0xbf;
        code = (code << 6) | (b & 0x3f);
    }
    return length;
}

// Lower-case hex, at least `min_digits` digits.
void append_hex(std::string& out, char32_t value, int min_digits) {
    static const char digits[] = "0123456789abcdef";
    int shift = 28;
    while (shift > 0 && shift >= 4 * min_digits && (value >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xf];
}

}  // namespace

std::string quote_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c;
        std::size_t length = decode(text, i, c);
        if (length == 0) {
            // R strings may hold any bytes; show the bad one and resync on the next.
            out += "\\x";
            append_hex(out, static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (needs_escape(c)) {
                    out += "\\u{";
                    append_hex(out, c, 1);
                    out += '}';
                } else {
                    out.append(text, i, length);
                }
        }
        i += length;
    }
    out += '"';
    return out;
}

bool is_utf8(std::string_view text) {
    char32_t code;
    for (std::size_t i = 0, length; i < text.size(); i += length) {
        length = decode(text, i, code);
        if (length == 0) return false;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char32_t code;
    for (std::size_t i = 0, length, rejected; i < text.size(); i += length) {
        length = decode(text, i, code, &rejected);
        if (length > 0) {
            out.append(text, i, length);
        } else {
            out += "\xef\xbf\xbd";  // U+FFFD
            length = rejected;
        }
    }
    return out;
}

}  // namespace mivela::binding
