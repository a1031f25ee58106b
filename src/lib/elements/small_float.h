// IEEE 754 binary16 (Float16) and bfloat16, which C++17 has no type for: their bits to and from
// double. Each conversion from double rounds once, to nearest with ties to even, so that a
// double is never rounded through float first.
#pragma once

#include <cstdint>

namespace mivela {

uint16_t float16_from_double(double value);
uint16_t bfloat16_from_double(double value);
// Exact: every 16-bit float is a double.
double double_from_float16(uint16_t bits);
double double_from_bfloat16(uint16_t bits);

}  // namespace mivela
