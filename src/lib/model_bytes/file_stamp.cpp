#include "lib/model_bytes/file_stamp.h"

#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace mivela {

namespace {

// Size and modification time: all a stamp has where the system tells nothing more.
std::string size_and_time(const std::filesystem::path& path) {
    std::error_code failure;
    auto size = std::filesystem::file_size(path, failure);
    if (failure) return {};
    auto changed = std::filesystem::last_write_time(path, failure);
    if (failure) return {};
    return std::to_string(size) + "|" + std::to_string(changed.time_since_epoch().count());
}

#ifndef _WIN32
template <typename Time>
std::string nanoseconds(const Time& time) {
    return std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec);
}

#if defined(__APPLE__)
#define MIVELA_STAT_TIME(status, which) (status).st_##which##timespec
#else
#define MIVELA_STAT_TIME(status, which) (status).st_##which##tim
#endif

// The change time moves with every write, rename and change of times, and only the kernel sets
// it; a replaced file that keeps the old size and modification time still shows.
std::string device_inode_and_change(const std::string& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return {};
    return std::to_string(status.st_dev) + "|" + std::to_string(status.st_ino) + "|" +
           nanoseconds(MIVELA_STAT_TIME(status, m)) + "|" + nanoseconds(MIVELA_STAT_TIME(status, c));
}
#endif

}  // namespace

std::string file_stamp(const std::string& file) {
    std::string stamp = size_and_time(std::filesystem::u8path(file));
#ifndef _WIN32
    if (stamp.empty()) return stamp;
    std::string more = device_inode_and_change(file);
    if (more.empty()) return {};
    stamp += "|" + more;
#endif
    return stamp;
}

}  // namespace mivela
