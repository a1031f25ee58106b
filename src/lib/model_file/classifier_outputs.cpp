#include "lib/model_file/classifier_outputs.h"

#include <algorithm>
#include <vector>

namespace mivela {

namespace {

bool is_output(const Graph& graph, const std::string& name) {
    return std::any_of(graph.outputs.begin(), graph.outputs.end(), [&](const ValueInfo& output) { return output.name == name; });
}

// Nodes that pass a classifier's values on as they are, or rescaled (converters put a
// Normalizer or a Cast between a classifier and its outputs).
bool passes_on(const Node& node) {
    return node.inputs.size() == 1 && node.outputs.size() == 1 &&
           (node.op_type == "Identity" || node.op_type == "Cast" ||
            (node.op_type == "Normalizer" && node.domain == "ai.onnx.ml"));
}

// The graph output that `name` reaches through such nodes, each the only reader on the way.
std::string reached_output(const Graph& graph, std::string name) {
    for (std::size_t step = 0; step <= graph.nodes.size() && !name.empty(); ++step) {
        if (is_output(graph, name)) return name;
        const Node* reader = nullptr;
        for (const Node& node : graph.nodes) {
            if (std::find(node.inputs.begin(), node.inputs.end(), name) == node.inputs.end()) continue;
            if (reader != nullptr) return {};
            reader = &node;
        }
        if (reader == nullptr || !passes_on(*reader)) return {};
        name = reader->outputs.front();
    }
    return {};
}

}  // namespace

std::optional<ClassifierOutputs> classifier_outputs(const Graph& graph) {
    const Node* zipmap = nullptr;
    const Node* classifier = nullptr;
    for (const Node& node : graph.nodes) {
        if (!class_labels(node)) continue;
        if (node.op_type == "ZipMap") {
            if (zipmap == nullptr && node.outputs.size() == 1 && is_output(graph, node.outputs.front())) zipmap = &node;
        } else if (classifier == nullptr) {
            classifier = &node;
        }
    }
    const Node* carrier = zipmap != nullptr ? zipmap : classifier;
    if (carrier == nullptr) return std::nullopt;
    ClassifierOutputs found;
    found.labels = *class_labels(*carrier);
    if (found.labels.strings.empty() == found.labels.ints.empty()) return std::nullopt;  // none, or both kinds
    if (classifier != nullptr && !classifier->outputs.empty()) found.label_output = reached_output(graph, classifier->outputs[0]);
    if (zipmap != nullptr) {
        found.probability_output = zipmap->outputs.front();
        found.probability_maps = true;
    } else if (classifier->outputs.size() > 1) {
        found.probability_output = reached_output(graph, classifier->outputs[1]);
    }
    return found;
}

}  // namespace mivela
