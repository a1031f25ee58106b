/*
 * Reads model files and buffers into memory and parses them, turning the parser's ModelFileError
 * into a SessionError that names the origin. A path goes through read_file_bytes(), which sizes
 * the buffer and has read_file_into() fill it, then through read_model_bytes(). A file that cannot
 * be read gives an empty optional, while bytes that do not parse throw. The stamped read takes the
 * same path but holds the exception for require(), so that the stamp outlives a failed parse.
 */
#include "lib/model_bytes/model_reading.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/errors/session_error.h"
#include "lib/model_bytes/file_stamp.h"
#include "lib/model_file/model_file_queries.h"

namespace mivela {

namespace {

// Only ModelFileError is translated; anything else, such as std::bad_alloc, passes through
// unchanged.
template <typename Read>
auto reading(const std::string& origin, Read read) -> decltype(read()) {
    try {
        return read();
    } catch (const ModelFileError& error) {
        throw SessionError(SessionErrorKind::ModelLoad,
                           "Failed to load model from " + origin + ": it is not a readable ONNX model (" + error.what() + ")");
    }
}

// Below a part's size the threads cost more than they save; four reads in parallel are about
// as fast as memory lets a copy go.
constexpr std::size_t part_bytes = 16u << 20;
constexpr std::size_t most_parts = 4;

// Each part opens its own stream, so that threads share no file position. An exception leaving a
// thread would end the process, hence the catch-all and the plain false.
bool read_part(const std::filesystem::path& file, char* into, std::size_t from, std::size_t size) noexcept {
    try {
        std::ifstream stream(file, std::ios::binary);
        if (!stream) return false;
        stream.seekg(static_cast<std::streamoff>(from));
        return size == 0 || static_cast<bool>(stream.read(into + from, static_cast<std::streamsize>(size)));
    } catch (...) {
        return false;
    }
}

}  // namespace

Model read_model_bytes(const void* bytes, std::size_t size, const std::string& origin) {
    return reading(origin, [&] { return read_model(static_cast<const uint8_t*>(bytes), size); });
}

std::vector<std::string> model_external_locations(const Model& model, const std::string& origin) {
    return reading(origin, [&] { return external_data_locations(model); });
}

bool read_file_into(const std::filesystem::path& file, void* into, std::size_t size) {
    std::error_code failure;
    if (!std::filesystem::is_regular_file(file, failure)) return false;
    char* bytes = static_cast<char*>(into);
    // 40 MiB gives 2 parts of 20 MiB; below 32 MiB there is one part, from 64 MiB on there are
    // four.
    std::size_t parts = std::clamp<std::size_t>(size / part_bytes, 1, most_parts);
    // Rounded up, so that the parts together cover the remainder and the last one may be shorter.
    std::size_t part = (size + parts - 1) / parts;
    std::atomic<bool> whole{true};
    std::vector<std::thread> readers;
    readers.reserve(parts);
    for (std::size_t i = 1; i < parts; ++i) {
        std::size_t from = i * part;
        std::size_t length = std::min(part, size - from);
        // `from` and `length` are copied because they leave scope while the thread may still be
        // running.
        auto read = [&, from, length] {
            if (!read_part(file, bytes, from, length)) whole = false;
        };
        try {
            readers.emplace_back(read);
        } catch (const std::system_error&) {
            read();  // no thread now: read here
        }
    }
    // The calling thread reads the first part itself, so a small file starts no thread.
    if (!read_part(file, bytes, 0, std::min(part, size))) whole = false;
    // The threads write to `whole` and to the caller's buffer, so all must end before the return.
    for (std::thread& reader : readers) reader.join();
    return whole;
}

std::optional<std::vector<char>> read_file_bytes(const std::string& file) {
    std::filesystem::path path = std::filesystem::u8path(file);
    std::error_code failure;
    std::uintmax_t size = std::filesystem::file_size(path, failure);
    if (failure) return std::nullopt;
    std::vector<char> bytes(static_cast<std::size_t>(size));
    if (!read_file_into(path, bytes.data(), bytes.size())) return std::nullopt;
    return bytes;
}

std::optional<Model> read_model_file(const std::string& file) {
    std::optional<std::vector<char>> bytes = read_file_bytes(file);
    if (!bytes) return std::nullopt;
    return read_model_bytes(bytes->data(), bytes->size(), file);
}

const std::optional<Model>& StampedModelFile::require() const {
    if (failure) std::rethrow_exception(failure);
    return model;
}

StampedModelFile read_stamped_model_file(const std::string& file) {
    StampedModelFile read;
    read.stamp = file_stamp(file);
    try {
        read.model = read_model_file(file);
    } catch (...) {
        read.failure = std::current_exception();
    }
    if (read.stamp.empty() || !read.model) return read;
    try {
        std::filesystem::path folder = std::filesystem::u8path(file).parent_path();
        for (const std::string& location : external_data_locations(*read.model)) {
            // Locations are relative to the model's folder. An unreadable data file adds an empty
            // stamp, so its later appearance shows as a change.
            read.stamp += "|" + location + "=" + file_stamp((folder / std::filesystem::u8path(location)).u8string());
        }
    } catch (const std::exception&) {
        // What cannot be read as a model is stamped by its own file alone.
    }
    return read;
}

std::string model_files_stamp(const std::string& file) { return read_stamped_model_file(file).stamp; }

}  // namespace mivela
