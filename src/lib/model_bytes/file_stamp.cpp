#include "lib/model_bytes/file_stamp.h"

#include <filesystem>
#include <system_error>

namespace mivela {

std::string file_stamp(const std::string& file) {
    std::filesystem::path path = std::filesystem::u8path(file);
    std::error_code failure;
    auto size = std::filesystem::file_size(path, failure);
    if (failure) return {};
    auto changed = std::filesystem::last_write_time(path, failure);
    if (failure) return {};
    return std::to_string(size) + "|" + std::to_string(changed.time_since_epoch().count());
}

}  // namespace mivela
