/*
 * Splices a model instead of writing it out from its structs. edited_model_bytes() first checks
 * that the model fits the buffer and reads the graph field again for its payload. The spans of
 * removed nodes and replaced outputs then become cuts sorted by position, and the payload is
 * copied around them. The new graph goes back under a fresh tag and length between the untouched
 * bytes before and after it. The input is only read, and a mismatch or bad index throws
 * ModelFileError before anything is returned.
 */
#include "lib/model_file/model_file_edit.h"

#include <algorithm>

namespace mivela {

namespace {

constexpr const char* kWhat = "graph edit";

// One span of the graph replaced by other bytes (none, for a removal).
struct Cut {
    Span span;
    std::vector<uint8_t> replacement;
};

// The bounds check comes first because `taken` has one flag per item and is read with the same
// index. An index named twice would otherwise give two cuts over the same span.
template <typename T>
const T& chosen(const std::vector<T>& items, std::size_t index, std::vector<bool>& taken, const char* kind) {
    if (index >= items.size()) throw ModelFileError(std::string(kWhat) + ": no " + kind + " " + std::to_string(index) + " in the graph");
    if (taken[index]) throw ModelFileError(std::string(kWhat) + ": " + kind + " " + std::to_string(index) + " named twice");
    taken[index] = true;
    return items[index];
}

std::vector<Cut> cuts_of(const Model& model, const GraphEdit& edit) {
    std::vector<Cut> cuts;
    std::vector<bool> nodes_taken(model.graph.nodes.size()), outputs_taken(model.graph.outputs.size());
    for (std::size_t index : edit.removed_nodes) {
        cuts.push_back({chosen(model.graph.nodes, index, nodes_taken, "node").field, {}});
    }
    for (const auto& replaced : edit.replaced_outputs) {
        std::vector<uint8_t> field;
        // The old span includes its tag, so the replacement needs one too: 12 is
        // GraphProto.output.
        append_length_delimited(field, 12, value_info_bytes(replaced.value));
        cuts.push_back({chosen(model.graph.outputs, replaced.output, outputs_taken, "output").field, std::move(field)});
    }
    // Spans are offsets into the old bytes, so cuts can be gathered in any order, but the copy
    // loop only moves forward and needs them ascending.
    std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.span.begin < b.span.begin; });
    return cuts;
}

// The graph field's payload, read again from the bytes: the model struct only keeps the whole field.
Span graph_payload(const uint8_t* data, const Model& model) {
    MessageReader reader(data, model.graph_field, "ModelProto");
    WireField field;
    // The reader is confined to the recorded span, so exactly one field must fill it: number 7
    // (ModelProto.graph), ending where the span ends.
    if (!reader.next(field) || field.number != 7 || field.wire_type != WireType::LengthDelimited ||
        field.whole.end != model.graph_field.end) {
        throw ModelFileError(std::string(kWhat) + ": the model was not read from these bytes");
    }
    return field.payload;
}

}  // namespace

std::vector<uint8_t> value_info_bytes(const TensorOutput& value) {
    std::vector<uint8_t> tensor_type;
    append_varint_field(tensor_type, 1, static_cast<uint64_t>(static_cast<int64_t>(value.element_type)));
    // An empty shape is still written, as a tag and length 0, which declares rank 0; leaving the
    // field out declares no shape.
    if (value.has_shape) {
        std::vector<uint8_t> shape;
        for (const Dimension& dim : value.dims) {
            std::vector<uint8_t> dimension;
            if (dim.kind == Dimension::Kind::Value) append_varint_field(dimension, 1, static_cast<uint64_t>(dim.value));
            if (dim.kind == Dimension::Kind::Symbol) append_string_field(dimension, 2, dim.symbol);
            // An Unknown dimension becomes an empty message, so it still counts towards the rank.
            append_length_delimited(shape, 1, dimension);
        }
        append_length_delimited(tensor_type, 2, shape);
    }
    std::vector<uint8_t> type;
    append_length_delimited(type, 1, tensor_type);
    std::vector<uint8_t> out;
    append_string_field(out, 1, value.name);
    append_length_delimited(out, 2, type);
    return out;
}

std::vector<uint8_t> edited_model_bytes(const uint8_t* data, std::size_t size, const Model& model, const GraphEdit& edit) {
    if (model.graph_field_count != 1) {
        throw ModelFileError(std::string(kWhat) + ": the model has " + std::to_string(model.graph_field_count) + " graph fields, not one");
    }
    if (model.byte_size != size || model.graph_field.end > size) {
        throw ModelFileError(std::string(kWhat) + ": the model was not read from these bytes");
    }
    const Span payload = graph_payload(data, model);
    std::vector<uint8_t> graph;
    graph.reserve(payload.size());
    std::size_t copied = payload.begin;
    for (const Cut& cut : cuts_of(model, edit)) {
        // A cut may begin right where the last one ended, but not before. With payload 10..50 and
        // cuts 20..25 and 40..50, the copies are 10..20, 25..40 and an empty tail.
        if (cut.span.begin < copied || cut.span.end > payload.end || cut.span.end < cut.span.begin) {
            throw ModelFileError(std::string(kWhat) + ": spans outside the graph or overlapping");
        }
        graph.insert(graph.end(), data + copied, data + cut.span.begin);
        graph.insert(graph.end(), cut.replacement.begin(), cut.replacement.end());
        copied = cut.span.end;
    }
    graph.insert(graph.end(), data + copied, data + payload.end);

    std::vector<uint8_t> out;
    // The old tag and length are already counted in `size`; the 10 leaves room for a longer length
    // varint.
    out.reserve(size - payload.size() + graph.size() + 10);
    out.insert(out.end(), data, data + model.graph_field.begin);
    append_length_delimited(out, 7, graph);
    out.insert(out.end(), data + model.graph_field.end, data + size);
    return out;
}

std::vector<uint8_t> edited_model_bytes(const std::vector<uint8_t>& bytes, const Model& model, const GraphEdit& edit) {
    return edited_model_bytes(bytes.data(), bytes.size(), model, edit);
}

}  // namespace mivela
