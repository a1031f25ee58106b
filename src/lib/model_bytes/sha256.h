// SHA-256 of byte buffers: the key under which a process caches the models it was sent, computed
// from the bytes it received. Fast enough not to matter beside loading the model, through the
// CPU's SHA instructions where it has them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace mivela {

// Which compression a hasher runs: the fastest this CPU offers (chosen once per process), or the
// portable one on any CPU, so that tests and benchmarks can set the two side by side.
enum class Sha256Path { fastest, portable };

// True when Sha256Path::fastest runs the CPU's SHA instructions rather than the portable code.
bool sha256_uses_cpu_instructions();

class Sha256 {
public:
    using Digest = std::array<unsigned char, 32>;

    explicit Sha256(Sha256Path path = Sha256Path::fastest);

    // Appends bytes; any number of calls of any sizes (data may be null when size is 0).
    void update(const void* data, std::size_t size);

    // The digest of all bytes appended so far. The hasher is left as it was: more bytes may follow.
    Digest digest() const;
    // The same as 64 lowercase hexadecimal digits.
    std::string hex_digest() const;

    using Compress = void (*)(std::uint32_t* state, const unsigned char* blocks, std::size_t count);

private:
    Compress compress_;
    std::array<std::uint32_t, 8> state_;
    std::array<unsigned char, 64> pending_{};  // the start of a block not yet complete
    std::size_t pending_size_ = 0;
    std::uint64_t total_size_ = 0;
};

// The digest of one buffer as 64 lowercase hexadecimal digits.
std::string sha256_hex(const void* data, std::size_t size, Sha256Path path = Sha256Path::fastest);

}  // namespace mivela
