/*
 * Answers questions about a model already read into structs, without touching its bytes or
 * changing it. The external data queries share one walk: visit_graph() and visit_nodes() call each
 * other to reach nested bodies and hand each tensor to a visitor. Dimension symbols and class
 * labels have smaller walks of their own. Results keep the order in which things are met, and a
 * malformed offset or length ends a query with ModelFileError.
 */
#include "lib/model_file/model_file_queries.h"

#include <algorithm>
#include <functional>
#include <limits>

namespace mivela {

namespace {

using TensorVisitor = std::function<void(const Tensor&)>;

// Values and indices are full tensors, and each can keep its data in a file of its own.
void visit_sparse(const SparseTensor& sparse, const TensorVisitor& visit) {
    visit(sparse.values);
    visit(sparse.indices);
}

void visit_graph(const Graph& graph, const TensorVisitor& visit);

void visit_nodes(const std::vector<Node>& nodes, const TensorVisitor& visit) {
    for (const Node& node : nodes) {
        for (const Attribute& attribute : node.attributes) {
            for (const Tensor& tensor : attribute.tensors) visit(tensor);
            for (const SparseTensor& sparse : attribute.sparse_tensors) visit_sparse(sparse, visit);
            // Loop, If and Scan bodies; depth bounded by the reader's nesting limit.
            for (const Graph& body : attribute.graphs) visit_graph(body, visit);
        }
    }
}

// Initializers come before nodes, and bodies are entered where their attribute stands; this fixes
// the order of the reported references.
void visit_graph(const Graph& graph, const TensorVisitor& visit) {
    for (const Tensor& tensor : graph.initializers) visit(tensor);
    for (const SparseTensor& sparse : graph.sparse_initializers) visit_sparse(sparse, visit);
    visit_nodes(graph.nodes, visit);
}

// ONNX writes offsets and lengths as decimal text; anything else is refused, not guessed at.
uint64_t decimal(const std::string& text, const Tensor& tensor, const std::string& key) {
    auto refuse = [&]() -> uint64_t {
        throw ModelFileError("external data " + key + " of tensor '" + tensor.name + "' is not a byte count: '" + text + "'");
    };
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text is refused,
    // even if only leading zeros make it long.
    if (text.empty() || text.size() > 20) return refuse();
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return refuse();
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. After
        // 1844674407370955161 a digit 5 passes, as the limit is that same number; a digit 6 lowers
        // the limit by one and is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return refuse();
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

// Other keys, such as a checksum, are passed over, and a repeated key keeps its last value.
// Without an offset entry the offset is 0; without a length entry the length stays empty, which
// differs from a stated 0.
ExternalDataReference external_data_reference(const Tensor& tensor) {
    ExternalDataReference reference;
    reference.tensor_name = tensor.name;
    for (const StringEntry& entry : tensor.external_data) {
        if (entry.key == "location") reference.location = entry.value;
        else if (entry.key == "offset") reference.offset = decimal(entry.value, tensor, entry.key);
        else if (entry.key == "length") reference.length = decimal(entry.value, tensor, entry.key);
    }
    return reference;
}

namespace {

template <typename T>
void add_distinct(std::vector<T>& items, const T& item) {
    if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
}

void add_symbols(const ValueType& type, std::vector<std::string>& symbols) {
    for (const Dimension& dim : type.dims) {
        if (dim.kind == Dimension::Kind::Symbol) add_distinct(symbols, dim.symbol);
    }
    for (const ValueType& inner : type.contained) add_symbols(inner, symbols);
}

// ZipMap counts in any domain, a classifier only in ai.onnx.ml. The size test must come before the
// subtraction, which would wrap for a short name; being strict, it also excludes an operator
// called just "Classifier". "SVMClassifier" has 13 characters, so the last 10 are compared from
// position 3.
bool has_class_labels(const Node& node) {
    static const std::string suffix = "Classifier";
    const std::string& op = node.op_type;
    if (op == "ZipMap") return true;
    return node.domain == "ai.onnx.ml" && op.size() > suffix.size() &&
           op.compare(op.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::vector<ExternalDataReference> external_data_files(const Model& model) {
    std::vector<ExternalDataReference> references;
    // A tensor whose data sits elsewhere says so by its data location; one that names a file
    // without saying so is counted too, so that nobody opens it unchecked.
    const TensorVisitor visit = [&](const Tensor& tensor) {
        // Tensors sharing a file give one reference each. A tensor marked external without any
        // entries is listed with an empty location.
        if (tensor.external || !tensor.external_data.empty()) references.push_back(external_data_reference(tensor));
    };
    visit_graph(model.graph, visit);
    for (const Function& function : model.functions) visit_nodes(function.nodes, visit);
    return references;
}

bool has_external_data_beyond_initializers(const Model& model) {
    bool found = false;
    const TensorVisitor visit = [&](const Tensor& tensor) { found = found || tensor.external || !tensor.external_data.empty(); };
    // visit_graph() is not called on the main graph, as it would visit the initializers to be left
    // out. Those of subgraphs still count, because visit_nodes() enters each body through
    // visit_graph().
    for (const SparseTensor& sparse : model.graph.sparse_initializers) visit_sparse(sparse, visit);
    visit_nodes(model.graph.nodes, visit);
    for (const Function& function : model.functions) visit_nodes(function.nodes, visit);
    return found;
}

std::vector<std::string> external_data_locations(const Model& model) {
    std::vector<std::string> locations;
    // Goes through the full references, so a malformed offset throws here too, though only
    // locations are returned.
    for (const ExternalDataReference& reference : external_data_files(model)) add_distinct(locations, reference.location);
    return locations;
}

std::vector<std::string> dimension_symbols(const std::vector<ValueInfo>& values) {
    std::vector<std::string> symbols;
    // One list serves all values, so a symbol shared by two inputs appears once.
    for (const ValueInfo& value : values) add_symbols(value.type, symbols);
    return symbols;
}

// A matching node without label attributes gives a ClassLabels with both lists empty, not nullopt.
std::optional<ClassLabels> class_labels(const Node& node) {
    if (!has_class_labels(node)) return std::nullopt;
    ClassLabels labels;
    labels.node_name = node.name;
    labels.op_type = node.op_type;
    for (const Attribute& attribute : node.attributes) {
        if (attribute.name == "classlabels_strings") labels.strings = attribute.strings;
        else if (attribute.name == "classlabels_int64s" || attribute.name == "classlabels_ints") labels.ints = attribute.ints;
    }
    return labels;
}

std::vector<ClassLabels> class_labels(const Graph& graph) {
    std::vector<ClassLabels> all;
    for (const Node& node : graph.nodes) {
        if (auto labels = class_labels(node)) all.push_back(std::move(*labels));
    }
    return all;
}

}  // namespace mivela
