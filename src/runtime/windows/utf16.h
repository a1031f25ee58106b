// Windows speaks UTF-16; the rest of this library speaks UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mivela::runtime {

// Ill-formed UTF-8 becomes U+FFFD; the texts converted here are already valid.
std::wstring utf16_from_utf8(std::string_view text);

// Nothing when `text` is not valid UTF-16 (an unpaired surrogate).
std::optional<std::string> utf8_from_utf16(std::wstring_view text);

// For display: unpaired surrogates become U+FFFD.
std::string utf8_from_utf16_lossy(std::wstring_view text);

}  // namespace mivela::runtime
