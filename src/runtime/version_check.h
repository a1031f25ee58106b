// The runtime version this library accepts: API version 27 first shipped with 1.27.
#pragma once

#include <cstdint>
#include <string_view>

namespace mivela::runtime {

inline constexpr uint32_t minimum_minor_version = 27;

// Whether the text that the runtime's GetVersionString reported names 1.27 or newer. Only the
// second "."-separated component is examined (so 2.27 passes and 2.0 does not); it must be an
// unsigned 32-bit decimal: an optional leading "+", then digits only, without overflow.
bool is_supported_runtime_version(std::string_view version_text);

}  // namespace mivela::runtime
