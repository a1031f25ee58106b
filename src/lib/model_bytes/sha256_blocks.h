// The compression functions behind Sha256: each runs whole 64-byte blocks into the eight-word
// state. Private to the sha256 files.
#pragma once

#include <cstddef>
#include <cstdint>

// The x86 SHA extensions are reached through GCC's and Clang's target attributes, so that the
// rest of the package keeps the default instruction set; other compilers take the portable path.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define MIVELA_SHA256_X86 1
#else
#define MIVELA_SHA256_X86 0
#endif

namespace mivela {
namespace sha256_blocks {

// The round constants, shared by both paths.
extern const std::uint32_t round_constants[64];

void compress_portable(std::uint32_t* state, const unsigned char* blocks, std::size_t count);

#if MIVELA_SHA256_X86
// True when this CPU has the SHA extensions and the SSE4.1 and SSSE3 shuffles they are used with.
bool x86_sha_supported();
void compress_x86_sha(std::uint32_t* state, const unsigned char* blocks, std::size_t count);
#endif

}  // namespace sha256_blocks
}  // namespace mivela
