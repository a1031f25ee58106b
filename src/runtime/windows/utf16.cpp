/*
 * Converts between UTF-8 and UTF-16 in two calls: the first measures, the second fills a string of
 * that size. Lengths are passed explicitly, so no terminator is needed or counted. Empty text
 * returns early, because Windows rejects a zero length.
 */
#include "runtime/windows/utf16.h"

#include <windows.h>

#include <climits>

#include "runtime/fault.h"

namespace mivela::runtime {

namespace {

// The Windows calls take int lengths, and -1 there means null-terminated, so a size must not wrap
// in the cast.
int checked_length(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) throw InternalFault("text too long to convert");
    return static_cast<int>(size);
}

std::optional<std::string> to_utf8(std::wstring_view text, DWORD flags) {
    if (text.empty()) return std::string();
    int length = checked_length(text.size());
    int needed = ::WideCharToMultiByte(CP_UTF8, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
    // With WC_ERR_INVALID_CHARS, an unpaired surrogate makes the measuring call return 0 and ends
    // here.
    if (needed <= 0) return std::nullopt;
    std::string converted(static_cast<std::size_t>(needed), '\0');
    ::WideCharToMultiByte(CP_UTF8, flags, text.data(), length, converted.data(), needed, nullptr, nullptr);
    return converted;
}

}  // namespace

std::wstring utf16_from_utf8(std::string_view text) {
    if (text.empty()) return std::wstring();
    int length = checked_length(text.size());
    int needed = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring converted(static_cast<std::size_t>(needed > 0 ? needed : 0), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, converted.data(), needed);
    return converted;
}

std::optional<std::string> utf8_from_utf16(std::wstring_view text) { return to_utf8(text, WC_ERR_INVALID_CHARS); }

std::string utf8_from_utf16_lossy(std::wstring_view text) { return to_utf8(text, 0).value_or(std::string()); }

}  // namespace mivela::runtime
