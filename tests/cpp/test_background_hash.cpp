// Hashes computed on a thread of their own while the caller works: the digests of the plain
// hasher, for every buffer in order (empty ones too), and a hasher dropped unread joins its thread.
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "lib/model_bytes/background_hash.h"
#include "lib/model_bytes/sha256.h"

using mivela::BackgroundHashes;

TEST_CASE("background hashes are the hasher's digests of every buffer, in order") {
    std::mt19937 random(22);
    std::vector<std::vector<unsigned char>> buffers;
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(64), std::size_t(3 << 20), std::size_t(1000)}) {
        std::vector<unsigned char> bytes(size);
        for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
        buffers.push_back(std::move(bytes));
    }
    std::vector<BackgroundHashes::Buffer> pieces;
    for (const auto& bytes : buffers) pieces.emplace_back(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    BackgroundHashes hashes(pieces);
    const std::vector<std::string>& digests = hashes.hashes();
    CHECK_EQ(digests.size(), buffers.size());
    for (std::size_t i = 0; i < buffers.size() && i < digests.size(); ++i) {
        CHECK_EQ(digests[i], mivela::sha256_hex(buffers[i].data(), buffers[i].size()));
    }
    // Asked again, the same digests, without hashing again.
    CHECK(&hashes.hashes() == &digests);
    CHECK_EQ(hashes.hashes().front(), std::string("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST_CASE("background hashes dropped before they are read end with their owner") {
    std::vector<unsigned char> bytes(8 << 20, 7);
    for (int round = 0; round < 3; ++round) {
        BackgroundHashes hashes({{bytes.data(), bytes.size()}});
    }
    BackgroundHashes last({{bytes.data(), bytes.size()}});
    CHECK_EQ(last.hashes().front(), mivela::sha256_hex(bytes.data(), bytes.size()));
}
