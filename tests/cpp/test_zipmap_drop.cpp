// Which ZipMaps a session's copy of the model goes without, the model that copy is, and which
// outputs of a classifier hold its labels and probabilities.
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "lib/model_file/classifier_outputs.h"
#include "lib/model_file/model_file.h"
#include "lib/model_file/model_file_edit.h"
#include "lib/model_file/zipmap_drop.h"
#include "model_fixtures.h"

using namespace mivela;
using mivela_test::file_bytes;
using mivela_test::package_path;

namespace {

// Takes the bare fixture name; folder and extension are added here.
std::vector<uint8_t> fixture_bytes(const std::string& name) {
    return file_bytes(package_path("tests/testthat/fixtures/" + name + ".onnx"));
}

}  // namespace

TEST_CASE("the ZipMap of each converter's classifier goes, its columns in key order") {
    struct Case {
        const char* name;
        bool text_labels;
        std::vector<std::string> names;
        // Entry i is the column of the score tensor that belongs under names[i]. With the labels
        // stored as 30, 10, 20, the sorted names 10, 20, 30 take columns 1, 2, 0.
        std::vector<std::size_t> sources;
    };
    // Text keys sort by their bytes: the capital V comes before the lower-case names, and the
    // accented name, which starts with byte C3, comes last. Integer keys appear as text in names,
    // and text_labels records which kind they were.
    const Case cases[] = {
        {"linear_int_classifier", false, {"10", "20", "30"}, {1, 2, 0}},
        {"linear_binary_classifier", true, {"no", "yes"}, {1, 0}},
        {"tree_text_classifier", true, {"Versicolor", "setosa", "virginica", "\xc3\xa9t\xc3\xa9"}, {2, 1, 0, 3}},
        {"tree_binary_classifier", false, {"0", "1"}, {1, 0}},
        {"fixed_batch_classifier", false, {"10", "20", "30"}, {1, 2, 0}},
    };
    for (const Case& c : cases) {
        // The bytes are kept beside the parsed model because the edit below needs both, and they
        // have to belong together.
        const std::vector<uint8_t> bytes = fixture_bytes(c.name);
        const Model model = read_model(bytes);
        const ZipMapRewrite rewrite = zipmap_rewrite(model);
        CHECK_EQ(rewrite.dropped.size(), 1u);
        // Calling front() on an empty vector is undefined, so a case with the wrong count goes no
        // further than its failed check.
        if (rewrite.dropped.size() != 1) continue;
        const DroppedZipMap& dropped = rewrite.dropped.front();
        // Output 1 is the second graph output, after the label. Its public name and the tensor
        // that fed the ZipMap are both recorded, since the copy exposes the tensor under its own
        // name.
        CHECK_EQ(dropped.output, 1u);
        CHECK_EQ(dropped.output_name, "probabilities");
        CHECK_EQ(dropped.tensor, "scores");
        CHECK_EQ(dropped.text_labels, c.text_labels);
        CHECK(dropped.columns.names == c.names);
        CHECK(dropped.columns.sources == c.sources);

        // The copy: the classifier alone, its scores the second output, the rest as it was.
        const Model copy = read_model(edited_model_bytes(bytes, model, rewrite.edit));
        CHECK_EQ(copy.graph.nodes.size(), 1u);
        CHECK(copy.graph.nodes.at(0).op_type != "ZipMap");
        CHECK_EQ(copy.graph.outputs.at(0).name, "label");
        CHECK_EQ(copy.graph.outputs.at(1).name, "scores");
        // Element type 1 is Float32, so the output is now a plain float tensor instead of a
        // sequence of maps.
        CHECK(copy.graph.outputs.at(1).type.kind == ValueType::Kind::Tensor && copy.graph.outputs.at(1).type.element_type == 1);
        // A second pass over the copy finds nothing more to drop.
        CHECK(zipmap_rewrite(copy).dropped.empty());
    }
}

TEST_CASE("a ZipMap that feeds another node, no graph output, or reads a graph input stays") {
    for (const char* name : {"zipmap_feeds_node", "zipmap_not_output", "map_output"}) {
        const Model model = read_model(fixture_bytes(name));
        const ZipMapRewrite rewrite = zipmap_rewrite(model);
        CHECK(rewrite.dropped.empty());
        // The edit has to be empty too: a removed node or replaced output without a dropped entry
        // would change a model that is meant to stay as it is.
        CHECK(rewrite.edit.removed_nodes.empty() && rewrite.edit.replaced_outputs.empty());
    }
    // Nothing else of the committed models goes either.
    for (const std::string& path : mivela_test::model_fixture_paths()) {
        // Classifier fixtures are passed over because the first test expects some of them to lose
        // their ZipMap; paths with iris_tree are passed over as well.
        if (path.find("classifier") != std::string::npos || path.find("iris_tree") != std::string::npos) continue;
        // The comparison is made only once a drop was found, and is meant to fail then, so that
        // the report shows the model's path.
        if (!zipmap_rewrite(read_model(file_bytes(path))).dropped.empty()) CHECK_EQ(path, "left alone");
    }
}

TEST_CASE("the outputs of a classifier's labels and probabilities, through a ZipMap or not") {
    struct Case {
        const char* name;
        std::vector<std::string> strings;
        std::vector<int64_t> ints;
        bool maps;
    };
    // Labels are expected in the classifier's own order, 30, 10, 20, and not in the sorted key
    // order of the first test. Each case fills either strings or ints and leaves the other empty.
    const Case cases[] = {
        {"linear_int_classifier", {}, {30, 10, 20}, true},
        {"linear_int_classifier_nozipmap", {}, {30, 10, 20}, false},
        {"tree_text_classifier", {"virginica", "setosa", "Versicolor", "\xc3\xa9t\xc3\xa9"}, {}, true},
        {"tree_text_classifier_nozipmap", {"virginica", "setosa", "Versicolor", "\xc3\xa9t\xc3\xa9"}, {}, false},
    };
    for (const Case& c : cases) {
        // The model is a temporary that is gone after this statement, so the result has to own its
        // labels and names.
        const auto found = classifier_outputs(read_model(fixture_bytes(c.name)).graph);
        CHECK(found.has_value());
        if (!found) continue;
        CHECK(found->labels.strings == c.strings);
        CHECK(found->labels.ints == c.ints);
        CHECK_EQ(found->label_output, "label");
        CHECK_EQ(found->probability_output, "probabilities");  // through an Identity without the ZipMap
        CHECK_EQ(found->probability_maps, c.maps);
    }
    // The ZipMap of the label-less model gives probabilities and no label.
    const auto zipmap_only = classifier_outputs(read_model(fixture_bytes("map_output")).graph);
    // has_value() comes first, so the members are read only when there is a result.
    CHECK(zipmap_only.has_value() && zipmap_only->label_output.empty() && zipmap_only->probability_maps);
    // Models that are not classifiers have to give no result at all, not one with empty names.
    for (const char* name : {"add_mul", "mlp", "typed_compute"}) CHECK(!classifier_outputs(read_model(fixture_bytes(name)).graph));
}
