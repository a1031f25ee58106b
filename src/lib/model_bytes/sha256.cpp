// The incremental hasher: buffers partial blocks, pads the end, and runs whole blocks through
// the compression chosen once per process.
#include "lib/model_bytes/sha256.h"

#include <algorithm>
#include <cstring>

#include "lib/model_bytes/sha256_blocks.h"

namespace mivela {

namespace {

constexpr std::array<std::uint32_t, 8> initial_state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The CPU is asked before the pointer is handed out: without the extensions, the x86 function
// would stop on an illegal instruction.
Sha256::Compress fastest_compress() {
#if MIVELA_SHA256_X86
    if (sha256_blocks::x86_sha_supported()) return &sha256_blocks::compress_x86_sha;
#endif
    return &sha256_blocks::compress_portable;
}

Sha256::Compress chosen_compress() {
    // A local static is initialized once even when several threads arrive together.
    static const Sha256::Compress chosen = fastest_compress();
    return chosen;
}

}  // namespace

bool sha256_uses_cpu_instructions() { return chosen_compress() != &sha256_blocks::compress_portable; }

Sha256::Sha256(Sha256Path path)
    : compress_(path == Sha256Path::portable ? &sha256_blocks::compress_portable : chosen_compress()),
      state_(initial_state) {}

// With 10 bytes pending, an update of 150 first takes 54 to complete that block, then runs one
// block of 64 straight from `data` and keeps the last 32 for later.
void Sha256::update(const void* data, std::size_t size) {
    if (size == 0) return;
    auto bytes = static_cast<const unsigned char*>(data);
    total_size_ += size;
    if (pending_size_ > 0) {
        std::size_t taken = std::min(size, pending_.size() - pending_size_);
        std::memcpy(pending_.data() + pending_size_, bytes, taken);
        pending_size_ += taken;
        bytes += taken;
        size -= taken;
        // Still short of a block: going on would let the copy at the end overwrite the pending
        // bytes.
        if (pending_size_ < pending_.size()) return;
        compress_(state_.data(), pending_.data(), 1);
        pending_size_ = 0;
    }
    std::size_t blocks = size / 64;
    if (blocks > 0) compress_(state_.data(), bytes, blocks);
    pending_size_ = size % 64;
    std::memcpy(pending_.data(), bytes + blocks * 64, pending_size_);
}

Sha256::Digest Sha256::digest() const {
    // The end is padded with a one bit, zeros, and the length in bits, to a whole block or two.
    std::array<unsigned char, 128> tail{};
    std::memcpy(tail.data(), pending_.data(), pending_size_);
    tail[pending_size_] = 0x80;
    // The one bit's byte and the eight length bytes need 9, so 55 pending bytes still fit one
    // block and 56 take two.
    std::size_t tail_size = pending_size_ + 9 <= 64 ? 64 : 128;
    std::uint64_t bits = total_size_ * 8;
    // The length goes last in the final block, most significant byte at the front.
    for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    // The padding is compressed into a copy, so state_ still stands at the last whole block.
    std::array<std::uint32_t, 8> state = state_;
    compress_(state.data(), tail.data(), tail_size / 64);
    Digest digest;
    // State words are written big-endian, as SHA-256 defines, whatever the CPU's byte order.
    for (std::size_t i = 0; i < state.size(); ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(state[i] >> (24 - 8 * j));
    return digest;
}

std::string Sha256::hex_digest() const {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(64);
    for (unsigned char byte : digest()) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0F]);
    }
    return hex;
}

std::string sha256_hex(const void* data, std::size_t size, Sha256Path path) {
    Sha256 hasher(path);
    hasher.update(data, size);
    return hasher.hex_digest();
}

}  // namespace mivela
