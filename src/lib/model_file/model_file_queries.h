// Facts about a model read by read_model() that the runtime does not give: the files its
// external data lives in, the symbols its inputs and outputs declare, the class labels of its
// classifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/model_file/model_file.h"

namespace mivela {

// One tensor whose data lives outside the model file.
struct ExternalDataReference {
    std::string tensor_name;
    std::string location;  // as the model writes it, relative to the model's folder
    uint64_t offset = 0;
    std::optional<uint64_t> length;
};

// Every external data reference of the model: initializers and sparse initializers of the main
// graph and of subgraphs at any depth, tensors in attributes of any node, and the nodes of its
// functions. Throws ModelFileError when an offset or length is not a decimal number.
std::vector<ExternalDataReference> external_data_files(const Model& model);
// The distinct locations of those, in the order they first come.
std::vector<std::string> external_data_locations(const Model& model);
// The reference of one tensor that names its data's file. Throws as external_data_files().
ExternalDataReference external_data_reference(const Tensor& tensor);
// Whether a tensor other than an initializer of the main graph keeps its data outside: in a
// subgraph, a node's attribute, a function or a sparse initializer.
bool has_external_data_beyond_initializers(const Model& model);

// The distinct symbolic dimension names the values declare (inside sequences, maps and
// optionals too), in the order they first come. For a model's graph.inputs or graph.outputs.
std::vector<std::string> dimension_symbols(const std::vector<ValueInfo>& values);

// The class labels of a ZipMap or of a classifier of ai.onnx.ml: strings or integers.
struct ClassLabels {
    std::string node_name;
    std::string op_type;
    std::vector<std::string> strings;
    std::vector<int64_t> ints;
};

// The labels of a ZipMap node or of a node of ai.onnx.ml whose op_type ends in "Classifier";
// nothing for any other node.
std::optional<ClassLabels> class_labels(const Node& node);
// Those of every such node of the graph (not of its subgraphs), in node order.
std::vector<ClassLabels> class_labels(const Graph& graph);

}  // namespace mivela
