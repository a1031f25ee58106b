/*
 * Copies a serialized model while replacing tensors' references to external files with the bytes
 * themselves. The walk starts at the model message and descends only into fields that
 * field_message() names; other fields are copied whole. Each message descended into is built in a
 * buffer of its own, because its length is written before its content and is known only
 * afterwards. The caller's callback lends the file bytes, which are copied into the result.
 */
#include "lib/model_file/external_inlining.h"

#include "lib/model_file/model_file.h"
#include "lib/model_file/model_file_queries.h"
#include "lib/model_file/protobuf_wire.h"

namespace mivela {

namespace {

// The messages that can hold tensors, and where (the field numbers of ONNX's messages).
enum class Message { Model, Graph, Function, Node, Attribute, SparseTensor, Tensor, Other };

// The same field number means different things in different messages, so the parent's kind
// decides. Field 5 is a tensor in a graph but an attribute in a node.
Message field_message(Message parent, uint32_t number) {
    switch (parent) {
        case Message::Model: return number == 7 ? Message::Graph : number == 25 ? Message::Function : Message::Other;
        case Message::Graph:
            return number == 1 ? Message::Node : number == 5 ? Message::Tensor : number == 15 ? Message::SparseTensor : Message::Other;
        case Message::Function: return number == 7 ? Message::Node : Message::Other;
        case Message::Node: return number == 5 ? Message::Attribute : Message::Other;
        case Message::Attribute:
            // An attribute has a single and a repeated field for each kind: 5 and 10 for tensors,
            // 6 and 11 for graphs, 22 and 23 for sparse tensors.
            if (number == 5 || number == 10) return Message::Tensor;
            if (number == 6 || number == 11) return Message::Graph;
            return number == 22 || number == 23 ? Message::SparseTensor : Message::Other;
        case Message::SparseTensor: return number == 1 || number == 2 ? Message::Tensor : Message::Other;
        default: return Message::Other;
    }
}

constexpr uint32_t kRawData = 9, kExternalData = 13, kDataLocation = 14;

class Inliner {
public:
    // Neither the buffer nor the callback is copied, so both must outlive the Inliner.
    Inliner(const uint8_t* data, const ExternalBytesOf& file_of) : data_(data), file_of_(file_of) {}

    // The payload of `message`, of kind `kind`, with its external tensors inlined. `main`: the
    // model's own graph, whose initializers stay as they are.
    void rewrite(Span message, Message kind, bool main, int depth, std::vector<uint8_t>& out) const {
        // Bounds the recursion, and with it the stack. The depth counts messages, not graphs: a
        // graph inside a node's attribute lies three levels below the graph around it.
        if (depth > 2 * kModelNestingLimit) refuse_at(message.begin, "model", "messages nested too deep");
        if (kind == Message::Tensor) return tensor(message, out);
        MessageReader reader(data_, message, "message");
        WireField field;
        while (reader.next(field)) {
            // A field of another wire type has no message to descend into, so it is copied as it
            // stands.
            Message inner = field.wire_type == WireType::LengthDelimited ? field_message(kind, field.number) : Message::Other;
            bool kept = inner == Message::Other || (main && kind == Message::Graph && field.number == 5);
            if (kept) {
                out.insert(out.end(), data_ + field.whole.begin, data_ + field.whole.end);
                continue;
            }
            std::vector<uint8_t> payload;
            // `main` becomes true only on the step from model to graph, so graphs inside
            // attributes and nodes of functions get their tensors inlined.
            rewrite(field.payload, inner, kind == Message::Model && inner == Message::Graph, depth + 1, payload);
            append_length_delimited(out, field.number, payload);
        }
    }

private:
    // Goes over the fields twice, because protobuf allows any order: where the data lies may be
    // known only after fields that have to be copied.
    void tensor(Span message, std::vector<uint8_t>& out) const {
        const char* what = "tensor";
        Tensor read;
        MessageReader reader(data_, message, what);
        WireField field;
        while (reader.next(field)) {
            if (field.number == 8) read.name = field_bytes(data_, field, what);
            if (field.number == kDataLocation) read.external = field_int64(field, what) == kExternalDataLocation;
            if (field.number == kExternalData) read.external_data.push_back(entry(field));
        }
        if (!read.external) {
            out.insert(out.end(), data_ + message.begin, data_ + message.end);
            return;
        }
        ExternalDataReference reference = external_data_reference(read);
        const uint8_t* bytes = nullptr;
        std::size_t size = 0;
        if (!file_of_(reference.location, bytes, size)) {
            throw ModelFileError("external data file '" + reference.location + "' of tensor '" + read.name + "' is not held");
        }
        // Without a length the data runs to the file's end: offset 40 in a file of 100 bytes gives
        // 60. An offset past the end gives 0 here and is refused by the next test.
        uint64_t length = reference.length ? *reference.length : (reference.offset <= size ? size - reference.offset : 0);
        // Compared by subtraction, since offset + length could wrap around and seem to fit; the
        // first half keeps the subtraction from going below zero.
        if (reference.offset > size || length > size - reference.offset) {
            throw ModelFileError("external data of tensor '" + read.name + "' lies beyond the end of '" + reference.location + "'");
        }
        MessageReader copier(data_, message, what);
        while (copier.next(field)) {
            // The reference must go together with the location mark, or readers would still look
            // for a file. Old raw data is dropped so that the field comes once.
            if (field.number == kRawData || field.number == kExternalData || field.number == kDataLocation) continue;
            out.insert(out.end(), data_ + field.whole.begin, data_ + field.whole.end);
        }
        append_tag(out, kRawData, WireType::LengthDelimited);
        append_varint(out, length);
        if (length > 0) out.insert(out.end(), bytes + reference.offset, bytes + reference.offset + length);
    }

    StringEntry entry(const WireField& field) const {
        const char* what = "external data entry";
        expect_wire_type(field, WireType::LengthDelimited, what);
        StringEntry read;
        MessageReader reader(data_, field.payload, what);
        WireField inner;
        while (reader.next(inner)) {
            if (inner.number == 1) read.key = field_bytes(data_, inner, what);
            if (inner.number == 2) read.value = field_bytes(data_, inner, what);
        }
        return read;
    }

    const uint8_t* data_;
    const ExternalBytesOf& file_of_;
};

}  // namespace

// The reserve covers the input's size; inlined data makes the vector grow beyond it.
std::vector<uint8_t> inlined_model_bytes(const uint8_t* data, std::size_t size, const ExternalBytesOf& file_of) {
    std::vector<uint8_t> out;
    out.reserve(size);
    Inliner(data, file_of).rewrite(Span{0, size}, Message::Model, false, 0, out);
    return out;
}

}  // namespace mivela
