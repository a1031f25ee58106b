// The committed model files, as bytes, for the tests of the model file reader and writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mivela_test {

// A path below the package's root, e.g. "inst/extdata/iris_tree.onnx".
std::string package_path(const std::string& relative);
std::vector<uint8_t> file_bytes(const std::string& path);
// Every .onnx file of tests/testthat/fixtures (and its subfolders) and inst/extdata, sorted,
// except not_a_model.onnx.
std::vector<std::string> model_fixture_paths();

}  // namespace mivela_test
