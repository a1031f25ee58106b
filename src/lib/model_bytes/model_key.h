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
    std::string identity() const;
};

// Whether `text` has the form of a SHA-256 in hex, as this library writes it.
bool is_sha256_hex(const std::string& text);

}  // namespace mivela
