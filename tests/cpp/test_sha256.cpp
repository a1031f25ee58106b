// SHA-256 on both compression paths: the published test vectors, every short length and a few
// megabytes fed whole and in random pieces, and digests from the system's sha256sum.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "lib/model_bytes/sha256.h"

using mivela::Sha256;
using mivela::Sha256Path;
using mivela::sha256_hex;

namespace {

// Tests loop over this array so that one expected digest is held against both implementations.
const Sha256Path both_paths[] = {Sha256Path::fastest, Sha256Path::portable};

// Keeps the low eight bits of one generator call per byte. The generator is taken by reference, so
// successive calls go on along one sequence, and a fixed seed gives the same bytes on every run.
std::vector<unsigned char> random_bytes(std::mt19937& random, std::size_t size) {
    std::vector<unsigned char> bytes(size);
    for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
    return bytes;
}

// The buffer fed in pieces of random sizes up to max_piece, some of them empty.
std::string hex_in_pieces(const std::vector<unsigned char>& bytes, Sha256Path path, std::mt19937& random,
                          std::size_t max_piece) {
    // An empty buffer skips the loop, so its digest comes from a hasher that was never updated.
    Sha256 hasher(path);
    std::size_t at = 0;
    while (at < bytes.size()) {
        // The remainder lies in 0 to max_piece, and the minimum stops the last piece at the end of
        // the buffer. An empty piece leaves the position where it was and the loop draws again, so
        // max_piece has to be at least 1 for the loop to end.
        std::size_t piece = std::min(bytes.size() - at, std::size_t(random() % (max_piece + 1)));
        hasher.update(bytes.data() + at, piece);
        at += piece;
    }
    return hasher.hex_digest();
}

// An independent reference: the bytes go through a temporary file to the system's command, and its
// printed digest comes back as text.
std::string sha256sum_of(const std::vector<unsigned char>& bytes) {
    std::filesystem::path file = std::filesystem::temp_directory_path() / "mivela-sha256-test.bin";
    {
        // The inner block ends the stream's life, which flushes and closes the file before the
        // command opens it.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::string command = "/usr/bin/sha256sum '" + file.string() + "'";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
        pclose(pipe);
    }
    std::filesystem::remove(file);
    // The command prints 64 hex digits and then the file name, which is cut off here. If the
    // command gave no output the result is an empty string, which the caller's length check
    // reports.
    return output.substr(0, 64);
}

}  // namespace

TEST_CASE("SHA-256 gives the published digests on both paths") {
    struct Case {
        std::string message;
        const char* hex;
    };
    // The lengths are 0, 3, 56 and 112 bytes. Padding adds at least 9 bytes, so 56 bytes no longer
    // fit one 64-byte block and spill into a second, while 112 bytes fill one block and end within
    // the next.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    };
    for (Sha256Path path : both_paths)
        for (const Case& c : cases) CHECK_EQ(sha256_hex(c.message.data(), c.message.size(), path), std::string(c.hex));

    // A million 'a' in pieces that straddle block boundaries in every way.
    const std::string as(1000, 'a');
    // One round adds up to 1816 bytes, which is 24 more than a multiple of 64, so the next round
    // meets the block boundaries at other offsets. No piece may be longer than the 1000 bytes of
    // the string above, because each update reads from its start.
    const std::size_t pieces[] = {1, 63, 64, 65, 127, 0, 128, 200, 55, 56, 57, 1000};
    for (Sha256Path path : both_paths) {
        Sha256 hasher(path);
        std::size_t fed = 0;
        for (std::size_t i = 0; fed < 1000000; ++i) {
            // The 12 is the number of entries in pieces. After 550 rounds 998800 bytes are fed;
            // the next eleven pieces add 816, and the last one is cut from 1000 to the 384 still
            // due.
            std::size_t piece = std::min(pieces[i % 12], 1000000 - fed);
            hasher.update(as.data(), piece);
            fed += piece;
        }
        CHECK_EQ(hasher.hex_digest(), std::string("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));
    }
}

TEST_CASE("a digest taken midway leaves the hasher to go on with more bytes") {
    Sha256 hasher;
    hasher.update("ab", 2);
    // Finishing a digest pads the message. If that padding stayed in the hasher, the "c" below
    // would follow it instead of "ab", and the second digest would not be that of "abc".
    CHECK_EQ(hasher.hex_digest(), std::string("fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603"));
    hasher.update("c", 1);
    CHECK_EQ(hasher.hex_digest(), std::string("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    Sha256::Digest digest = hasher.digest();
    // The first and last bytes match the first and last pairs of the hex text, so both forms have
    // the same byte order, and asking again after hex_digest gives the same result.
    CHECK_EQ(int(digest[0]), 0xba);
    CHECK_EQ(int(digest[31]), 0xad);
}

TEST_CASE("both paths agree on every length to 1100 bytes and on megabytes, whole or in pieces") {
    std::mt19937 random(20261217);
    // Mismatches are counted and checked once at the end: 1101 lengths with three comparisons each
    // make 3303.
    int differing = 0;
    for (std::size_t size = 0; size <= 1100; ++size) {
        std::vector<unsigned char> bytes = random_bytes(random, size);
        // The portable digest of the whole buffer is the reference for the other three ways of
        // hashing it; the published vectors above vouch for it.
        std::string whole = sha256_hex(bytes.data(), bytes.size(), Sha256Path::portable);
        if (sha256_hex(bytes.data(), bytes.size(), Sha256Path::fastest) != whole) ++differing;
        for (Sha256Path path : both_paths)
            if (hex_in_pieces(bytes, path, random, 150) != whole) ++differing;
    }
    CHECK_EQ(differing, 0);

    // 3 MiB is a whole number of 64-byte blocks, so the extra 17 bytes leave a partial block at
    // the end.
    std::vector<unsigned char> large = random_bytes(random, 3 * 1024 * 1024 + 17);
    std::string whole = sha256_hex(large.data(), large.size(), Sha256Path::portable);
    CHECK_EQ(sha256_hex(large.data(), large.size(), Sha256Path::fastest), whole);
    for (Sha256Path path : both_paths) CHECK_EQ(hex_in_pieces(large, path, random, 100000), whole);
}

TEST_CASE("both paths agree with the system's sha256sum") {
    std::mt19937 random(7);
    // 55 bytes is the most that one block holds with its 9 bytes of padding, 56 is the first
    // length that needs a second block, and 64 fills a block exactly. The casts give the list a
    // single element type.
    for (std::size_t size : {std::size_t(1), std::size_t(55), std::size_t(56), std::size_t(64), std::size_t(1000),
                             std::size_t(1 << 20) + 3}) {
        std::vector<unsigned char> bytes = random_bytes(random, size);
        std::string expected = sha256sum_of(bytes);
        // Tells a command that did not run, with its empty output, apart from a digest that
        // differs.
        CHECK_EQ(expected.size(), std::size_t(64));
        for (Sha256Path path : both_paths) CHECK_EQ(sha256_hex(bytes.data(), bytes.size(), path), expected);
    }
}

TEST_CASE("the fastest path is the CPU's SHA instructions exactly where the CPU lists them") {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    bool listed = false;
    while (std::getline(cpuinfo, line)) {
        // Matches only at the start of the line, and the break below ends the search after the
        // first such line. If the file cannot be opened, the loop never runs and listed stays
        // false.
        if (line.rfind("flags", 0) != 0) continue;
        // The names are searched for with a space on both sides, so that no longer name matches by
        // accident; the added space lets the last name on the line match too.
        line += ' ';
        listed = line.find(" sha_ni ") != std::string::npos && line.find(" sse4_1 ") != std::string::npos &&
                 line.find(" ssse3 ") != std::string::npos;
        break;
    }
#if defined(__x86_64__) || defined(__i386__)
    // Equality checks both directions: the instructions are used when all three features are
    // listed, and not used when one of them is absent.
    CHECK_EQ(mivela::sha256_uses_cpu_instructions(), listed);
#else
    // For other processors the answer has to be no, whatever the loop above found.
    CHECK(!mivela::sha256_uses_cpu_instructions());
#endif
}
