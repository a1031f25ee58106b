/*
 * Locates test files below the source root fixed at build time and reads them whole.
 */
#include "model_fixtures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace mivela_test {

std::string package_path(const std::string& relative) { return std::string(MIVELA_SOURCE_ROOT) + "/" + relative; }

std::vector<uint8_t> file_bytes(const std::string& path) {
    // Binary mode keeps the bytes exact where text mode would translate line endings.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> model_fixture_paths() {
    namespace fs = std::filesystem;
    std::vector<std::string> paths;
    for (const char* folder : {"tests/testthat/fixtures", "inst/extdata"}) {
        // A folder that does not exist makes the iterator throw, rather than giving a shorter
        // list.
        for (const auto& entry : fs::recursive_directory_iterator(package_path(folder))) {
            const fs::path& path = entry.path();
            if (path.extension() == ".onnx" && path.filename() != "not_a_model.onnx") paths.push_back(path.string());
        }
    }
    // Directory iteration has no specified order; sorting makes runs comparable.
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace mivela_test
