// A model file read whole into the caller's memory, in parts on threads when it is large: every
// byte in its place wherever the parts meet, and false for what cannot be read in full.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <vector>

#include "check.h"
#include "lib/model_bytes/model_reading.h"

using mivela::read_file_into;

namespace {

// Bytes that differ from their neighbours' and from those a part's length further on.
std::vector<char> pattern(std::size_t size) {
    std::vector<char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
    return bytes;
}

std::filesystem::path written(const char* name, const std::vector<char>& bytes) {
    std::filesystem::path path = std::filesystem::temp_directory_path() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

}  // namespace

TEST_CASE("a file is read whole, in one part or in several, every byte in its place") {
    // One part, two (40 MB), and four of unequal ends (an odd size past 64 MB).
    for (std::size_t size : {std::size_t{1}, std::size_t{1000}, std::size_t{40} << 20, (std::size_t{70} << 20) + 12345}) {
        std::vector<char> bytes = pattern(size);
        std::filesystem::path path = written("mivela-file-read-test.bin", bytes);
        std::vector<char> read(size, 0);
        CHECK(read_file_into(path, read.data(), size));
        CHECK(read == bytes);
        // A file shorter than the size asked for is not read in full.
        std::vector<char> longer(size + 1, 0);
        CHECK(!read_file_into(path, longer.data(), size + 1));
        std::filesystem::remove(path);
    }
}

TEST_CASE("a file that is missing or a folder is not read") {
    std::vector<char> into(16, 0);
    std::filesystem::path missing = std::filesystem::temp_directory_path() / "mivela-file-read-missing.bin";
    std::filesystem::remove(missing);
    CHECK(!read_file_into(missing, into.data(), into.size()));
    CHECK(!read_file_into(std::filesystem::temp_directory_path(), into.data(), into.size()));
}
