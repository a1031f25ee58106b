// Paths as this library holds them (UTF-8 text) and as the file system takes them. Through
// std::filesystem the metadata is read with the OS's native path form, so on Windows with
// the wide API and every character of the path intact.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace mivela::runtime {

inline std::filesystem::path path_from_text(const std::string& text) { return std::filesystem::u8path(text); }

inline std::string text_from_path(const std::filesystem::path& path) { return path.u8string(); }

// Whether the file system has an entry there, of any kind; any failure to tell means no.
inline bool path_exists(const std::filesystem::path& path) {
    std::error_code failure;
    return std::filesystem::exists(path, failure);
}

}  // namespace mivela::runtime
