// SHA-256's compression through the x86 SHA extensions, and the test for them. Only these
// functions are compiled for the extensions (target attributes), so the package runs on any
// x86 CPU and takes this path only where cpuid reports it.
#include "lib/model_bytes/sha256_blocks.h"

#if MIVELA_SHA256_X86

#include <cpuid.h>
#include <immintrin.h>

#define MIVELA_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace mivela {
namespace sha256_blocks {

namespace {

constexpr unsigned leaf1_ecx_ssse3 = 1u << 9;
constexpr unsigned leaf1_ecx_sse41 = 1u << 19;
constexpr unsigned leaf7_ebx_sha = 1u << 29;

// Four rounds. The state is held as the instructions want it: A, B, E, F in one register and
// C, D, G, H in the other; each instruction does two rounds and swaps their roles.
MIVELA_SHA_TARGET inline void four_rounds(__m128i& abef, __m128i& cdgh, __m128i words, const std::uint32_t* constants) {
    __m128i input = _mm_add_epi32(words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(constants)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, input);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(input, 0x0E));
}

// The schedule's next four words from the sixteen before them, oldest first.
MIVELA_SHA_TARGET inline __m128i next_words(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
    __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
    return _mm_sha256msg2_epu32(partial, w3);
}

}  // namespace

bool x86_sha_supported() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid(1, eax, ebx, ecx, edx);
    bool shuffles = (ecx & leaf1_ecx_ssse3) && (ecx & leaf1_ecx_sse41);
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    return shuffles && (ebx & leaf7_ebx_sha);
}

MIVELA_SHA_TARGET void compress_x86_sha(std::uint32_t* state, const unsigned char* blocks, std::size_t count) {
    // Message words are big-endian; this shuffle swaps the bytes of each 32-bit lane.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; count > 0; --count, blocks += 64) {
        const __m128i abef_before = abef, cdgh_before = cdgh;
        const __m128i* input = reinterpret_cast<const __m128i*>(blocks);
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(input), byte_swap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(input + 1), byte_swap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(input + 2), byte_swap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(input + 3), byte_swap);
        const std::uint32_t* constants = round_constants;
        // Rounds 0 to 47, each group of four words replaced by the schedule's next once used.
        for (int group = 0; group < 3; ++group, constants += 16) {
            four_rounds(abef, cdgh, w0, constants);
            w0 = next_words(w0, w1, w2, w3);
            four_rounds(abef, cdgh, w1, constants + 4);
            w1 = next_words(w1, w2, w3, w0);
            four_rounds(abef, cdgh, w2, constants + 8);
            w2 = next_words(w2, w3, w0, w1);
            four_rounds(abef, cdgh, w3, constants + 12);
            w3 = next_words(w3, w0, w1, w2);
        }
        four_rounds(abef, cdgh, w0, constants);
        four_rounds(abef, cdgh, w1, constants + 4);
        four_rounds(abef, cdgh, w2, constants + 8);
        four_rounds(abef, cdgh, w3, constants + 12);
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }

    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace sha256_blocks
}  // namespace mivela

#endif
