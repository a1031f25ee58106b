/*
 * Cuts out the component after the first dot, parses it strictly and compares it with the minimum;
 * text that does not parse counts as unsupported.
 */
#include "runtime/version_check.h"

#include <limits>
#include <optional>

namespace mivela::runtime {

namespace {

std::optional<uint32_t> parse_unsigned_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Testing after each digit keeps the 64-bit product from wrapping: 4294967296 is refused
        // at its last digit.
        if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

bool is_supported_runtime_version(std::string_view version_text) {
    std::size_t first_dot = version_text.find('.');
    if (first_dot == std::string_view::npos) return false;
    std::string_view rest = version_text.substr(first_dot + 1);
    // Without a second dot, find gives npos and substr keeps everything, so "1.27" and "1.27.0"
    // both yield "27".
    std::string_view minor = rest.substr(0, rest.find('.'));
    std::optional<uint32_t> number = parse_unsigned_decimal(minor);
    return number && *number >= minimum_minor_version;
}

}  // namespace mivela::runtime
