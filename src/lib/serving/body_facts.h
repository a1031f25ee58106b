// What one pass over an HTTP body's bytes finds before any parser sees it, for both engines.
// Not a parser: a backslash escapes the byte after it anywhere, quotes toggle texts, and only
// brackets outside texts count towards the depth.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivela {

struct BodyFacts {
    int32_t depth = 0;         // the deepest nesting of arrays and objects outside texts
    bool nul_byte = false;     // a byte 0
    bool nul_escape = false;   // \u0000
    bool big_integer = false;  // ten digits or more not part of a decimal number
};

BodyFacts body_facts(const unsigned char* bytes, std::size_t count);

}  // namespace mivela
