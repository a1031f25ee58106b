// An ONNX model file read into plain structs: what the runtime does not tell about a model
// (its external data files, shapes declared or not, symbols, opsets, class labels) and the
// byte spans a splice needs. Tensor data is never copied, only measured, so that reading a
// large model stays cheap. Unknown fields are skipped; anything malformed is a ModelFileError.
// Plain C++: no R, no runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/model_file/protobuf_wire.h"

namespace mivela {

// Subgraphs inside subgraphs, and types inside types, deeper than this are refused: the
// reader recurses, and bytes can nest without end.
constexpr int kModelNestingLimit = 64;

// Messages (nodes, attributes, tensors, dimensions...) beyond this are refused: each takes far
// more memory read than in the file (an empty node is two bytes there), and real models have a
// small fraction of it.
constexpr std::size_t kModelMessageLimit = 8'000'000;

// TensorProto.DataLocation
constexpr int32_t kExternalDataLocation = 1;

struct StringEntry {
    std::string key;
    std::string value;
};

struct Tensor {
    std::string name;
    int32_t element_type = 0;
    std::vector<int64_t> dims;
    bool external = false;                    // data_location is EXTERNAL
    std::vector<StringEntry> external_data;   // location, offset, length, checksum
    uint64_t data_size = 0;                   // bytes of data held in the model itself
};

struct SparseTensor {
    Tensor values;
    Tensor indices;
    std::vector<int64_t> dims;
};

struct Dimension {
    enum class Kind { Unknown, Value, Symbol };
    Kind kind = Kind::Unknown;
    int64_t value = 0;
    std::string symbol;
};

struct ValueType {
    enum class Kind { Undeclared, Tensor, SparseTensor, Sequence, Map, Optional };
    Kind kind = Kind::Undeclared;
    int32_t element_type = 0;  // tensors: the element type; maps: the key type
    // A tensor type without a shape field declares no shape; with one and no dims, rank 0.
    bool has_shape = false;
    std::vector<Dimension> dims;
    std::vector<ValueType> contained;  // sequence, optional: the element; map: the value
};

struct ValueInfo {
    std::string name;
    ValueType type;
    Span field;  // the whole field in its graph, tag included
};

struct Graph;

struct Attribute {
    std::string name;
    int32_t type = 0;  // AttributeProto.AttributeType
    float f = 0;
    int64_t i = 0;
    std::string s;
    std::vector<float> floats;
    std::vector<int64_t> ints;
    std::vector<std::string> strings;
    std::vector<Tensor> tensors;               // t, then tensors
    std::vector<SparseTensor> sparse_tensors;  // sparse_tensor, then sparse_tensors
    std::vector<Graph> graphs;                 // g, then graphs
};

struct Node {
    std::string name;
    std::string op_type;
    std::string domain;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<Attribute> attributes;
    Span field;  // the whole field in its graph, tag included
};

struct Graph {
    std::string name;
    std::vector<Node> nodes;
    std::vector<Tensor> initializers;
    std::vector<SparseTensor> sparse_initializers;
    std::vector<ValueInfo> inputs;
    std::vector<ValueInfo> outputs;
    std::vector<ValueInfo> value_info;
};

struct OperatorSet {
    std::string domain;
    int64_t version = 0;
};

struct Function {
    std::string name;
    std::string domain;
    std::vector<Node> nodes;
};

struct Model {
    int64_t ir_version = 0;
    std::vector<OperatorSet> opset_imports;
    std::string producer_name;
    std::string producer_version;
    std::string domain;
    int64_t model_version = 0;
    std::string doc_string;
    std::vector<StringEntry> metadata_props;
    std::vector<Function> functions;
    Graph graph;
    // Where the graph sits in the bytes read: the whole field, and how often it came (protobuf
    // merges a repeated message field; a splice needs exactly one).
    Span graph_field;
    std::size_t graph_field_count = 0;
    std::size_t byte_size = 0;  // of the buffer read
};

// Reads a model from its serialized bytes. Throws ModelFileError.
Model read_model(const uint8_t* data, std::size_t size);
Model read_model(const std::vector<uint8_t>& bytes);

}  // namespace mivela
