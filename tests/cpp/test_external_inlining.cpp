// Subgraph constants given their external data inside the model: branches.onnx keeps an
// initializer of its then branch and a Constant of its else branch in branches.bin, and reads
// back with both held in the model; a model whose external data are the main graph's
// initializers alone is left as it is; a file not held, or too short, is refused.
#include <string>
#include <vector>

#include "check.h"
#include "lib/model_file/external_inlining.h"
#include "lib/model_file/model_file.h"
#include "lib/model_file/model_file_queries.h"
#include "model_fixtures.h"

using namespace mivela;
using mivela_test::file_bytes;
using mivela_test::package_path;

namespace {

const std::string folder = "tests/testthat/fixtures/external/";

// A lookup that holds `location` with `bytes`, and nothing else.
ExternalBytesOf holding(const std::string& location, const std::vector<uint8_t>& bytes) {
    return [location, &bytes](const std::string& asked, const uint8_t*& data, std::size_t& size) {
        if (asked != location) return false;
        data = bytes.data();
        size = bytes.size();
        return true;
    };
}

std::string refusal(const std::vector<uint8_t>& model, const ExternalBytesOf& file_of) {
    try {
        inlined_model_bytes(model.data(), model.size(), file_of);
    } catch (const ModelFileError& error) {
        return error.what();
    }
    return "";
}

}  // namespace

TEST_CASE("the tensors of If branches get their external data inside the model") {
    std::vector<uint8_t> model = file_bytes(package_path(folder + "branches.onnx"));
    std::vector<uint8_t> data = file_bytes(package_path(folder + "branches.bin"));
    Model read = read_model(model);
    CHECK(has_external_data_beyond_initializers(read));
    std::vector<uint8_t> inlined = inlined_model_bytes(model.data(), model.size(), holding("branches.bin", data));
    Model back = read_model(inlined);
    CHECK(external_data_files(back).empty());
    CHECK(!has_external_data_beyond_initializers(back));
    const Attribute* then_branch = nullptr;
    const Attribute* else_branch = nullptr;
    for (const Attribute& attribute : back.graph.nodes.at(0).attributes) {
        if (attribute.name == "then_branch") then_branch = &attribute;
        if (attribute.name == "else_branch") else_branch = &attribute;
    }
    CHECK(then_branch != nullptr && else_branch != nullptr);
    if (then_branch == nullptr || else_branch == nullptr) return;
    // Two float32 each, with the field's tag and length.
    const Tensor& then_w = then_branch->graphs.at(0).initializers.at(0);
    const Tensor& else_c = else_branch->graphs.at(0).nodes.at(0).attributes.at(0).tensors.at(0);
    CHECK_EQ(then_w.data_size, static_cast<uint64_t>(2 + 8));
    CHECK_EQ(else_c.data_size, static_cast<uint64_t>(2 + 8));
    CHECK_EQ(back.graph.inputs.size(), read.graph.inputs.size());
    CHECK_EQ(back.graph.outputs.size(), read.graph.outputs.size());
}

TEST_CASE("external data of the main graph's initializers alone stays outside, byte for byte") {
    std::vector<uint8_t> model = file_bytes(package_path(folder + "ext.onnx"));
    std::vector<uint8_t> data = file_bytes(package_path(folder + "ext.bin"));
    CHECK(!has_external_data_beyond_initializers(read_model(model)));
    CHECK(inlined_model_bytes(model.data(), model.size(), holding("ext.bin", data)) == model);
}

TEST_CASE("external data that is not held, or lies beyond its file's end, is refused") {
    std::vector<uint8_t> model = file_bytes(package_path(folder + "branches.onnx"));
    std::vector<uint8_t> data = file_bytes(package_path(folder + "branches.bin"));
    std::vector<uint8_t> short_data(data.begin(), data.end() - 1);
    struct Case {
        ExternalBytesOf file_of;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {holding("other.bin", data), "external data file 'branches.bin' of tensor 'else_c_value' is not held"},
        {holding("branches.bin", short_data), "lies beyond the end of 'branches.bin'"},
    };
    for (const Case& c : cases) {
        std::string said = refusal(model, c.file_of);
        CHECK(said.find(c.refusal) != std::string::npos);
    }
}
