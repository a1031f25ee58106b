/*
 * Builds the text key of a model from its hashes and checks a hash's form.
 */
#include "lib/model_bytes/model_key.h"

namespace mivela {

std::string ModelKey::identity() const {
    std::string key = "sha256:" + hash;
    for (const auto& [location, file_hash] : external) {
        // Location `a|b` with hash H adds `|3:a|b=H`, in the order of `external`.
        key += "|" + std::to_string(location.size()) + ":" + location + "=" + file_hash;
    }
    return key;
}

bool is_sha256_hex(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace mivela
