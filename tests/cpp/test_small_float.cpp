// Float16 and bfloat16 against values worked out by hand, and every 16-bit pattern round trip.
#include <cmath>
#include <cstdint>

#include "check.h"
#include "lib/elements/small_float.h"

using namespace mivela;

TEST_CASE("doubles round to the nearest Float16, ties to even, with subnormals and overflow") {
    struct Case {
        double value;
        uint16_t bits;
    };
    const Case cases[] = {
        {1.0, 0x3C00},         {-2.0, 0xC000},           {1.0 / 3.0, 0x3555},       {0.1, 0x2E66},
        {65504.0, 0x7BFF},     {65519.99, 0x7BFF},       {65520.0, 0x7C00},         {-1e300, 0xFC00},
        {std::ldexp(1.0, -24), 0x0001}, {std::ldexp(1.0, -25), 0x0000}, {std::ldexp(1.5, -25), 0x0001},
        {std::ldexp(1.0, -14), 0x0400}, {std::ldexp(1023.5, -24), 0x0400},  // the largest subnormal rounds up to the smallest normal
        {2049.0, 0x6800},      {2051.0, 0x6802},         {-0.0, 0x8000},            {INFINITY, 0x7C00},
    };
    for (const Case& c : cases) CHECK_EQ(float16_from_double(c.value), c.bits);
    CHECK(std::isnan(double_from_float16(float16_from_double(NAN))));
}

TEST_CASE("doubles round to the nearest bfloat16 once, not through float") {
    struct Case {
        double value;
        uint16_t bits;
    };
    const Case cases[] = {
        {1.0, 0x3F80}, {1.0 / 3.0, 0x3EAB}, {-3.0, 0xC040}, {3.3895313892515355e38, 0x7F7F}, {1e39, 0x7F80},
        // Just above a tie: through float it would become the tie and round to even, down.
        {1.0 + std::ldexp(1.0, -8) + std::ldexp(1.0, -30), 0x3F81},
        {1.0 + std::ldexp(1.0, -8), 0x3F80},
    };
    for (const Case& c : cases) CHECK_EQ(bfloat16_from_double(c.value), c.bits);
}

TEST_CASE("every Float16 and bfloat16 value is a double that converts back to the same bits") {
    int differing = 0;
    for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
        auto pattern = static_cast<uint16_t>(bits);
        double half = double_from_float16(pattern);
        double brain = double_from_bfloat16(pattern);
        if (!std::isnan(half) && float16_from_double(half) != pattern) ++differing;
        if (!std::isnan(brain) && bfloat16_from_double(brain) != pattern) ++differing;
    }
    CHECK_EQ(differing, 0);
}
