// The stamp that tells a model file changed since a session loaded it: its size and
// modification time, its inode and change time where the system has them, and nothing for a
// file that is not there.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "check.h"
#include "lib/model_bytes/file_stamp.h"

using mivela::file_stamp;

namespace {

void write(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace

TEST_CASE("a file's stamp changes with its size or its modification time, and is empty when it is gone") {
    std::filesystem::path path = std::filesystem::temp_directory_path() / "mivela-file-stamp-test.onnx";
    write(path, "four");
    std::string file = path.u8string();
    std::string first = file_stamp(file);
    CHECK(first.rfind("4|", 0) == 0);
    CHECK_EQ(file_stamp(file), first);
    write(path, "five!");
    CHECK(file_stamp(file).rfind("5|", 0) == 0);
    // The same size, written again with another time: still told apart.
    write(path, "four");
    auto time = std::filesystem::last_write_time(path);
    std::filesystem::last_write_time(path, time + std::chrono::seconds(5));
    std::string later = file_stamp(file);
    CHECK(later != first);
    CHECK(later.rfind("4|", 0) == 0);
    std::filesystem::remove(path);
    CHECK_EQ(file_stamp(file), std::string());
}

#ifndef _WIN32
TEST_CASE("a file replaced by another of the same size, its modification time restored, has another stamp") {
    std::filesystem::path folder = std::filesystem::temp_directory_path();
    std::filesystem::path path = folder / "mivela-file-stamp-replaced.onnx";
    std::filesystem::path other = folder / "mivela-file-stamp-other.onnx";
    struct Way {
        const char* name;
        std::function<void()> replace;
    };
    const std::vector<Way> ways{
        {"written in place", [&] { write(path, "five"); }},
        {"renamed over it", [&] { write(other, "five"); std::filesystem::rename(other, path); }},
    };
    for (const Way& way : ways) {
        write(path, "four");
        std::string file = path.u8string();
        auto time = std::filesystem::last_write_time(path);
        std::string before = file_stamp(file);
        way.replace();
        std::filesystem::last_write_time(path, time);
        CHECK(std::filesystem::last_write_time(path) == time);
        CHECK(file_stamp(file) != before);
    }
    std::filesystem::remove(path);
}
#endif
