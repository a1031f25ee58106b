// New model bytes from old ones, changed only in the main graph: some nodes removed, some graph
// outputs declared anew (a ZipMap dropped and the tensor it read exposed in its place).
// Everything else is copied byte for byte from the spans read_model() recorded; only the
// graph's length is written anew. Plain C++: no R, no runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/model_file/model_file.h"

namespace mivela {

// A graph output declared as a tensor of this element type and shape.
struct TensorOutput {
    std::string name;
    int32_t element_type = 0;
    bool has_shape = true;        // false: no shape declared
    std::vector<Dimension> dims;  // Unknown dims are written without value or symbol
};

struct GraphEdit {
    std::vector<std::size_t> removed_nodes;  // indices into model.graph.nodes
    struct Replacement {
        std::size_t output;  // index into model.graph.outputs
        TensorOutput value;
    };
    std::vector<Replacement> replaced_outputs;
};

// The serialized ValueInfoProto of a tensor output (without a field tag).
std::vector<uint8_t> value_info_bytes(const TensorOutput& value);

// `model` must be what read_model() gave for these very bytes. Throws ModelFileError for an
// edit that names no node or output of the graph, or names one twice, and for a model whose
// graph field is missing or comes more than once.
std::vector<uint8_t> edited_model_bytes(const uint8_t* data, std::size_t size, const Model& model, const GraphEdit& edit);
std::vector<uint8_t> edited_model_bytes(const std::vector<uint8_t>& bytes, const Model& model, const GraphEdit& edit);

}  // namespace mivela
