/*
 * Fills the caller's buffer from a file in up to four ranges that do not overlap. The calling
 * thread reads the first range, and started threads take the others. Each range opens its own
 * stream, so no file position is shared; a failed one clears a common atomic flag, returned once
 * the threads are joined.
 */
#include "lib/model_bytes/file_read.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

namespace mivela {

namespace {

// Below a part's size the threads cost more than they save; four reads in parallel are about
// as fast as memory lets a copy go.
constexpr std::size_t part_bytes = 16u << 20;
constexpr std::size_t most_parts = 4;

bool read_part(const std::filesystem::path& file, char* into, std::size_t from, std::size_t size) noexcept {
    try {
        std::ifstream stream(file, std::ios::binary);
        if (!stream) return false;
        stream.seekg(static_cast<std::streamoff>(from));
        // A read that ends short sets the stream's failbit, so a file with too few bytes gives
        // false.
        return size == 0 || static_cast<bool>(stream.read(into + from, static_cast<std::streamsize>(size)));
    } catch (...) {
        return false;
    }
}

}  // namespace

bool read_file_into(const std::filesystem::path& file, void* into, std::size_t size) {
    std::error_code failure;
    if (!std::filesystem::is_regular_file(file, failure)) return false;
    char* bytes = static_cast<char*>(into);
    std::size_t parts = std::clamp<std::size_t>(size / part_bytes, 1, most_parts);
    // Rounded up so that the parts cover the size: 40 MiB makes 2 parts of 20 MiB, 100 MiB is
    // capped at 4 of 25 MiB, and anything under 32 MiB stays whole.
    std::size_t part = (size + parts - 1) / parts;
    std::atomic<bool> whole{true};
    std::vector<std::thread> readers;
    readers.reserve(parts);
    for (std::size_t i = 1; i < parts; ++i) {
        std::size_t from = i * part;
        std::size_t length = std::min(part, size - from);
        auto read = [&, from, length] {
            if (!read_part(file, bytes, from, length)) whole = false;
        };
        try {
            readers.emplace_back(read);
        } catch (const std::system_error&) {
            read();  // no thread now: read here
        }
    }
    if (!read_part(file, bytes, 0, std::min(part, size))) whole = false;
    for (std::thread& reader : readers) reader.join();
    return whole;
}

}  // namespace mivela
