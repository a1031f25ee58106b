// The splice-writer: an edit that changes nothing gives the bytes back; dropping a ZipMap and
// exposing the tensor it read gives a model that reads back as asked and that onnx's checker
// accepts; edits that name nothing, or twice, are refused.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "check.h"
#include "lib/model_file/model_file.h"
#include "lib/model_file/model_file_edit.h"
#include "lib/model_file/model_file_queries.h"
#include "model_fixtures.h"

using namespace mivela;
using mivela_test::file_bytes;
using mivela_test::package_path;

namespace {

// Makes a dimension known only by name, such as "batch"; its `value` stays at the default, because
// `kind` says which of the two members counts.
Dimension symbol(const std::string& name) {
    Dimension dim;
    dim.kind = Dimension::Kind::Symbol;
    dim.symbol = name;
    return dim;
}

// Makes a dimension of fixed size. The third case, an unknown size, needs no helper: a plain
// `Dimension{}` reads back as `Unknown` below.
Dimension value(int64_t size) {
    Dimension dim;
    dim.kind = Dimension::Kind::Value;
    dim.value = size;
    return dim;
}

// Gives the refusal's text, or an empty string when the edit goes through, so a refusal that fails
// to come shows up as a mismatch with the expected message. Exceptions other than `ModelFileError`
// pass through to the test.
std::string edit_refusal(const std::vector<uint8_t>& bytes, const Model& model, const GraphEdit& edit) {
    try {
        edited_model_bytes(bytes, model, edit);
    } catch (const ModelFileError& error) {
        return error.what();
    }
    return "";
}

// onnx's own checker on a model written to a file: what the runtime's loader also insists on.
bool onnx_checker_accepts(const std::vector<uint8_t>& bytes, const std::string& name) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / name;
    {
        // The inner block closes the stream, and so flushes it, before Python opens the file.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string command = "/usr/bin/python3 -c 'import onnx, sys; onnx.checker.check_model(onnx.load(sys.argv[1]))' '" +
                                path.string() + "'";
    // An exception in Python ends it with a nonzero status, so a missing onnx module counts as
    // "not accepted" just as an invalid model does.
    const int status = std::system(command.c_str());
    std::filesystem::remove(path);
    return status == 0;
}

}  // namespace

TEST_CASE("an edit that changes nothing gives every model's bytes back") {
    for (const std::string& path : mivela_test::model_fixture_paths()) {
        const std::vector<uint8_t> bytes = file_bytes(path);
        // The check inside fails whenever it is reached, since no fixture path equals "unchanged";
        // comparing the path puts the offending fixture into the failure, which comparing the
        // bytes would not.
        if (edited_model_bytes(bytes, read_model(bytes), GraphEdit{}) != bytes) CHECK_EQ(path, "unchanged");
    }
}

TEST_CASE("a ZipMap dropped and its input exposed as the output it fed") {
    const std::vector<uint8_t> bytes = file_bytes(package_path("inst/extdata/iris_tree.onnx"));
    const Model model = read_model(bytes);
    // The edit goes by index, so these two checks first pin what stands at node 1 and output 1 in
    // the fixture.
    CHECK_EQ(model.graph.nodes.at(1).op_type, "ZipMap");
    CHECK_EQ(model.graph.outputs.at(1).name, "probabilities");
    GraphEdit edit;
    edit.removed_nodes = {1};
    // Replaces output 1 by a tensor named "scores" of element type 1, with a shape of two
    // dimensions: the first unknown, the second 3.
    edit.replaced_outputs.push_back({1, TensorOutput{"scores", 1, true, {Dimension{}, value(3)}}});
    const std::vector<uint8_t> edited = edited_model_bytes(bytes, model, edit);

    const Model read_back = read_model(edited);
    CHECK_EQ(read_back.graph.nodes.size(), 1u);
    CHECK_EQ(read_back.graph.nodes.at(0).op_type, "TreeEnsembleClassifier");
    CHECK_EQ(read_back.graph.outputs.size(), 2u);
    CHECK_EQ(read_back.graph.outputs.at(0).name, "label");
    const ValueInfo& scores = read_back.graph.outputs.at(1);
    CHECK_EQ(scores.name, "scores");
    CHECK(scores.type.kind == ValueType::Kind::Tensor && scores.type.element_type == 1 && scores.type.has_shape);
    CHECK_EQ(scores.type.dims.size(), 2u);
    CHECK(scores.type.dims.at(0).kind == Dimension::Kind::Unknown);
    CHECK(scores.type.dims.at(1).kind == Dimension::Kind::Value && scores.type.dims.at(1).value == 3);
    // The rest as it was: the fields around the graph byte for byte, the classifier's labels.
    CHECK(std::vector<uint8_t>(edited.begin(), edited.begin() + model.graph_field.begin) ==
          std::vector<uint8_t>(bytes.begin(), bytes.begin() + model.graph_field.begin));
    // Counted from the end, because the edit may change the graph field's length: with 1000 bytes
    // and a graph field ending at 900, the last 100 bytes of both must agree.
    CHECK(std::vector<uint8_t>(edited.end() - (bytes.size() - model.graph_field.end), edited.end()) ==
          std::vector<uint8_t>(bytes.begin() + model.graph_field.end, bytes.end()));
    CHECK_EQ(read_back.opset_imports.size(), 2u);
    CHECK_EQ(read_back.doc_string, model.doc_string);
    CHECK(class_labels(read_back.graph).at(0).ints == (std::vector<int64_t>{0, 1, 2}));
    CHECK(onnx_checker_accepts(edited, "mivela-edited-iris-tree.onnx"));
}

TEST_CASE("outputs declared with symbols, rank 0 or no shape, and several nodes removed in any order") {
    const std::vector<uint8_t> bytes = file_bytes(package_path("tests/testthat/fixtures/add_mul.onnx"));
    const Model model = read_model(bytes);
    GraphEdit edit;
    // Both indices mean positions in the graph as read, so taking out node 1 does not change which
    // node 0 is. The outputs below are likewise given out of order.
    edit.removed_nodes = {1, 0};
    edit.replaced_outputs.push_back({1, TensorOutput{"b", 1, true, {symbol("batch"), value(3)}}});
    // No shape at all, unlike the rank-0 output further down, which has the same empty dimensions
    // but `has_shape` true.
    edit.replaced_outputs.push_back({0, TensorOutput{"a", 1, false, {}}});
    const Model read_back = read_model(edited_model_bytes(bytes, model, edit));
    CHECK(read_back.graph.nodes.empty());
    CHECK_EQ(read_back.graph.outputs.at(0).name, "a");
    CHECK(!read_back.graph.outputs.at(0).type.has_shape);
    CHECK_EQ(read_back.graph.outputs.at(1).name, "b");
    // Only "batch" is found: output "a" has no shape, and the 3 in "b" is a value, not a symbol.
    CHECK(dimension_symbols(read_back.graph.outputs) == std::vector<std::string>{"batch"});
    CHECK_EQ(read_back.graph.inputs.size(), 2u);

    // The outputs are the inputs now: a model onnx accepts, with a rank-0 output beside.
    const std::vector<uint8_t> rank0 = file_bytes(package_path("tests/testthat/fixtures/rank0.onnx"));
    GraphEdit to_rank0;
    to_rank0.replaced_outputs.push_back({0, TensorOutput{"total", 1, true, {}}});
    const std::vector<uint8_t> same = edited_model_bytes(rank0, read_model(rank0), to_rank0);
    CHECK(same == rank0);  // the field written anew is the one onnx wrote
}

TEST_CASE("edits that name no node or output, or one twice, or other bytes, are refused") {
    const std::vector<uint8_t> bytes = file_bytes(package_path("tests/testthat/fixtures/add_mul.onnx"));
    const Model model = read_model(bytes);
    struct Case {
        GraphEdit edit;
        const char* problem;
    };
    // Used in the cases where only the index is at fault.
    const TensorOutput any{"y", 1, true, {}};
    // The graph has two nodes and two outputs, so index 2 is the first one past the end.
    const Case cases[] = {
        {{{2}, {}}, "no node 2 in the graph"},
        {{{0, 0}, {}}, "node 0 named twice"},
        {{{}, {{2, any}}}, "no output 2 in the graph"},
        {{{}, {{1, any}, {1, any}}}, "output 1 named twice"},
    };
    for (const Case& c : cases) CHECK_EQ(edit_refusal(bytes, model, c.edit), std::string("graph edit: ") + c.problem);

    // A model read from other bytes, one with two graph fields, one with none.
    const std::vector<uint8_t> other = file_bytes(package_path("tests/testthat/fixtures/identity.onnx"));
    // The edit is empty here and below, so the refusal comes from the pairing of bytes and model
    // alone.
    CHECK_EQ(edit_refusal(other, model, {}), "graph edit: the model was not read from these bytes");
    std::vector<uint8_t> shifted = bytes;
    shifted.insert(shifted.begin(), {0x08, 0x08});  // ir_version again, moving every span by two
    // Cut back to the original length, so that comparing sizes alone would not reveal the shift.
    shifted.resize(bytes.size());
    CHECK_EQ(edit_refusal(shifted, model, {}), "graph edit: the model was not read from these bytes");
    std::vector<uint8_t> twice = bytes;
    // Copies from `bytes` rather than from `twice` itself, whose iterators the insertion could
    // invalidate.
    twice.insert(twice.end(), bytes.begin() + model.graph_field.begin, bytes.begin() + model.graph_field.end);
    // The model is read from the very bytes being edited, so the count of graph fields is what
    // gets refused, not the pairing. `read_model` runs before the helper's `try`, so it must
    // accept these bytes itself.
    CHECK_EQ(edit_refusal(twice, read_model(twice), {}), "graph edit: the model has 2 graph fields, not one");
    const std::vector<uint8_t> none = {0x08, 0x08};
    CHECK_EQ(edit_refusal(none, read_model(none), {}), "graph edit: the model has 0 graph fields, not one");
}
