// What names a model kept as bytes, in this process's session cache and in what chunked scoring
// sends to workers that already hold the model: the SHA-256 of its bytes and of each external
// data file's bytes. A worker keys its cache with hashes it computed itself, so a key sent to it
// can only find a model whose bytes hash to it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mivela {

struct ModelKey {
    std::string hash;  // 64 lowercase hexadecimal digits; empty when the model came as a file
    std::vector<std::pair<std::string, std::string>> external;  // location, hash; in model order

    // The cache's name for the model. Locations are written with their length, so that none can
    // imitate a separator.
    std::string identity() const {
        std::string key = "sha256:" + hash;
        for (const auto& [location, file_hash] : external) {
            key += "|" + std::to_string(location.size()) + ":" + location + "=" + file_hash;
        }
        return key;
    }
};

// Whether `text` has the form of a SHA-256 in hex, as this library writes it.
inline bool is_sha256_hex(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace mivela
