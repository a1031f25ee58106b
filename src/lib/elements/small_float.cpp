#include "lib/elements/small_float.h"

#include <cmath>

namespace mivela {

namespace {

// A binary floating-point format with an implicit leading bit, as IEEE 754 lays it out.
struct SmallFormat {
    int exponent_bits;
    int mantissa_bits;

    int bias() const { return (1 << (exponent_bits - 1)) - 1; }
    uint16_t exponent_all_ones() const { return static_cast<uint16_t>(((1 << exponent_bits) - 1) << mantissa_bits); }
};

constexpr SmallFormat float16{5, 10};
constexpr SmallFormat bfloat16{8, 7};

// Ties to even, without depending on the floating-point environment's rounding mode.
double round_half_even(double value) {
    double floor = std::floor(value);
    double rest = value - floor;
    if (rest > 0.5 || (rest == 0.5 && std::fmod(floor, 2.0) != 0.0)) return floor + 1.0;
    return floor;
}

uint16_t encode(double value, SmallFormat format) {
    uint16_t sign = std::signbit(value) ? static_cast<uint16_t>(1u << 15) : 0;
    if (std::isnan(value)) return sign | format.exponent_all_ones() | static_cast<uint16_t>(1u << (format.mantissa_bits - 1));
    double magnitude = std::fabs(value);
    if (std::isinf(magnitude)) return sign | format.exponent_all_ones();
    if (magnitude == 0.0) return sign;

    const int smallest_exponent = 1 - format.bias();
    const double implicit_bit = std::ldexp(1.0, format.mantissa_bits);
    int exponent = 0;
    std::frexp(magnitude, &exponent);
    exponent -= 1;  // the exponent of the leading bit
    bool subnormal = exponent < smallest_exponent;
    if (subnormal) exponent = smallest_exponent;
    // The value in units of the last place: scaling by a power of two is exact.
    double units = round_half_even(std::ldexp(magnitude, format.mantissa_bits - exponent));
    if (subnormal) {
        // Rounding up to 2^mantissa_bits gives the smallest normal number, whose bits are the same.
        return sign | static_cast<uint16_t>(units);
    }
    if (units == 2.0 * implicit_bit) {
        units = implicit_bit;
        exponent += 1;
    }
    if (exponent > format.bias()) return sign | format.exponent_all_ones();
    auto biased = static_cast<uint16_t>(exponent + format.bias());
    return sign | static_cast<uint16_t>(biased << format.mantissa_bits) | static_cast<uint16_t>(units - implicit_bit);
}

double decode(uint16_t bits, SmallFormat format) {
    double sign = (bits >> 15) != 0 ? -1.0 : 1.0;
    int biased = (bits >> format.mantissa_bits) & ((1 << format.exponent_bits) - 1);
    int mantissa = bits & ((1 << format.mantissa_bits) - 1);
    if (biased == (1 << format.exponent_bits) - 1) {
        return mantissa != 0 ? std::copysign(std::nan(""), sign) : sign * HUGE_VAL;
    }
    if (biased == 0) return sign * std::ldexp(mantissa, 1 - format.bias() - format.mantissa_bits);
    return sign * std::ldexp(mantissa + (1 << format.mantissa_bits), biased - format.bias() - format.mantissa_bits);
}

}  // namespace

uint16_t float16_from_double(double value) { return encode(value, float16); }
uint16_t bfloat16_from_double(double value) { return encode(value, bfloat16); }
double double_from_float16(uint16_t bits) { return decode(bits, float16); }
double double_from_bfloat16(uint16_t bits) { return decode(bits, bfloat16); }

}  // namespace mivela
