// Texts shown inside error messages and type texts are quoted the same way: in double quotes,
// with quotes, backslashes, control characters, combining marks and unprintable code points
// escaped, and every printable character (non-ASCII letters included) written as it is.
#pragma once

#include <string>
#include <string_view>

namespace mivela::binding {

// `text` is UTF-8; the result is the quoted, escaped text.
std::string quote_text(std::string_view text);

// Whether `text` is well-formed UTF-8 throughout.
bool is_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by one U+FFFD, the replacement character.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace mivela::binding
