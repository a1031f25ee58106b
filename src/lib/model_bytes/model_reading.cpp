#include "lib/model_bytes/model_reading.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include "lib/errors/session_error.h"
#include "lib/model_bytes/file_stamp.h"
#include "lib/model_file/model_file_queries.h"

namespace mivela {

namespace {

template <typename Read>
auto reading(const std::string& origin, Read read) -> decltype(read()) {
    try {
        return read();
    } catch (const ModelFileError& error) {
        throw SessionError(SessionErrorKind::ModelLoad,
                           "Failed to load model from " + origin + ": it is not a readable ONNX model (" + error.what() + ")");
    }
}

}  // namespace

Model read_model_bytes(const void* bytes, std::size_t size, const std::string& origin) {
    return reading(origin, [&] { return read_model(static_cast<const uint8_t*>(bytes), size); });
}

std::vector<std::string> model_external_locations(const Model& model, const std::string& origin) {
    return reading(origin, [&] { return external_data_locations(model); });
}

std::optional<std::vector<char>> read_file_bytes(const std::string& file) {
    std::filesystem::path path = std::filesystem::u8path(file);
    std::error_code failure;
    if (!std::filesystem::is_regular_file(path, failure)) return std::nullopt;
    // Read whole in one go: the file may be large, and is read only here.
    std::ifstream stream(path, std::ios::binary | std::ios::ate);
    if (!stream) return std::nullopt;
    std::streamoff size = stream.tellg();
    if (size < 0) return std::nullopt;
    std::vector<char> bytes(static_cast<std::size_t>(size));
    stream.seekg(0);
    if (size > 0 && !stream.read(bytes.data(), size)) return std::nullopt;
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
            read.stamp += "|" + location + "=" + file_stamp((folder / std::filesystem::u8path(location)).u8string());
        }
    } catch (const std::exception&) {
        // What cannot be read as a model is stamped by its own file alone.
    }
    return read;
}

std::string model_files_stamp(const std::string& file) { return read_stamped_model_file(file).stamp; }

}  // namespace mivela
