/*
 * Parses the protobuf bytes of an ONNX model into a Model. read_model() gives the whole buffer to
 * a ModelReader, whose methods each walk the fields of one message and hand nested payloads to the
 * method for that kind. Text and numbers are copied out, tensor data is only measured, and for
 * some messages the place in the buffer is kept. One message count runs through the whole read,
 * while nesting depth is passed down from call to call. A refusal leaves as an exception, so no
 * half-filled model reaches the caller.
 */
#include "lib/model_file/model_file.h"

namespace mivela {

namespace {

// Each message kind's reader: its fields by number, unknown ones skipped. A message field that
// comes twice is read into the same struct, which is how protobuf merges it.
class ModelReader {
public:
    // Keeps the pointer only, so the buffer must stay alive during the read. Each model needs a
    // fresh reader, because messages_ is not reset.
    explicit ModelReader(const uint8_t* buffer) : buffer_(buffer) {}

    void model(Span span, Model& out) {
        static const char what[] = "ModelProto";
        MessageReader fields(buffer_, span, what);
        for (WireField f; fields.next(f);) {
            switch (f.number) {
            case 1: out.ir_version = field_int64(f, what); break;
            case 2: out.producer_name = field_bytes(buffer_, f, what); break;
            case 3: out.producer_version = field_bytes(buffer_, f, what); break;
            case 4: out.domain = field_bytes(buffer_, f, what); break;
            case 5: out.model_version = field_int64(f, what); break;
            case 6: out.doc_string = field_bytes(buffer_, f, what); break;
            // A second graph field adds its nodes and tensors to those of the first. graph_field
            // then holds the place of the last one only, and the count tells that it does not
            // cover the whole graph.
            case 7:
                graph(payload(f, what), out.graph, 0);
                out.graph_field = f.whole;
                ++out.graph_field_count;
                break;
            case 8: opset(payload(f, what), added(out.opset_imports)); break;
            case 14: entry(payload(f, what), added(out.metadata_props)); break;
            case 25: function(payload(f, what), added(out.functions)); break;
            default: break;
            }
        }
    }

private:
    const uint8_t* buffer_;

    // Counted over all lists of the model together, not for each list.
    std::size_t messages_ = 0;

    // Appends an empty item for the caller to fill. An empty message can take two bytes in the
    // file but becomes a far larger struct here, so the limit is tested before the list grows. The
    // reference holds until the next append to the same list.
    template <typename T>
    T& added(std::vector<T>& items) {
        if (++messages_ > kModelMessageLimit) {
            throw ModelFileError("more than " + std::to_string(kModelMessageLimit) + " messages, more than a model has");
        }
        items.emplace_back();
        return items.back();
    }

    // Tests the wire type first, because only a length-delimited field has a payload that can be
    // read as a message.
    static Span payload(const WireField& f, const char* what) {
        expect_wire_type(f, WireType::LengthDelimited, what);
        return f.payload;
    }

    // Gives the depth for the message inside `f`. A depth one below the limit still passes and
    // becomes the limit; at the limit the next level is refused, which bounds the recursion.
    static int deeper(int depth, const WireField& f, const char* what) {
        if (depth >= kModelNestingLimit) refuse_at(f.whole.begin, what, "nesting deeper than " + std::to_string(kModelNestingLimit));
        return depth + 1;
    }

    std::string text(const WireField& f, const char* what) const { return field_bytes(buffer_, f, what); }

    // `depth` is 0 for the model's graph and grows by one for each graph held in an attribute.
    void graph(Span span, Graph& out, int depth) {
        static const char what[] = "GraphProto";
        MessageReader fields(buffer_, span, what);
        for (WireField f; fields.next(f);) {
            switch (f.number) {
            case 1: {
                // The reference stays valid while node() runs, because graphs nested in the node
                // append to lists of their own, not to this one.
                Node& n = added(out.nodes);
                node(payload(f, what), n, depth);
                n.field = f.whole;
                break;
            }
            case 2: out.name = text(f, what); break;
            case 5: tensor(payload(f, what), added(out.initializers)); break;
            case 11: value_info(payload(f, what), added(out.inputs), f.whole); break;
            case 12: value_info(payload(f, what), added(out.outputs), f.whole); break;
            case 13: value_info(payload(f, what), added(out.value_info), f.whole); break;
            case 15: sparse_tensor(payload(f, what), added(out.sparse_initializers)); break;
            default: break;
            }
        }
    }

    // Hands the depth on unchanged: nodes and attributes add no level, only a graph inside an
    // attribute does.
    void node(Span span, Node& out, int depth) {
        static const char what[] = "NodeProto";
        MessageReader fields(buffer_, span, what);
        for (WireField f; fields.next(f);) {
            switch (f.number) {
            case 1: out.inputs.push_back(text(f, what)); break;
            case 2: out.outputs.push_back(text(f, what)); break;
            case 3: out.name = text(f, what); break;
            case 4: out.op_type = text(f, what); break;
            case 5: attribute(payload(f, what), added(out.attributes), depth); break;
            case 7: out.domain = text(f, what); break;
            default: break;
            }
        }
    }

    void attribute(Span span, Attribute& out, int depth) {
        static const char what[] = "AttributeProto";
        MessageReader fields(buffer_, span, what);
        for (WireField f; fields.next(f);) {
            switch (f.number) {
            case 1: out.name = text(f, what); break;
            case 2: out.f = field_float(f, what); break;
            case 3: out.i = field_int64(f, what); break;
            case 4: out.s = text(f, what); break;
            // The single and the repeated field fill one list, so readers of an attribute need not
            // tell them apart; the same holds for graphs and sparse tensors below.
            case 5:
            case 10: tensor(payload(f, what), added(out.tensors)); break;
            case 6:
            case 11: graph(payload(f, what), added(out.graphs), deeper(depth, f, what)); break;
            // Protobuf allows repeated numbers packed in one field or one per field, so these
            // append to the list instead of replacing it.
            case 7: append_floats(buffer_, f, what, out.floats); break;
            case 8: append_varints(buffer_, f, what, out.ints); break;
            case 9: out.strings.push_back(text(f, what)); break;
            case 20: out.type = static_cast<int32_t>(field_int64(f, what)); break;
            case 22:
            case 23: sparse_tensor(payload(f, what), added(out.sparse_tensors)); break;
            default: break;
            }
        }
    }

    void tensor(Span span, Tensor& out) {
        static const char what[] = "TensorProto";
        MessageReader fields(buffer_, span, what);
        for (WireField f; fields.next(f);) {
            switch (f.number) {
            case 1: append_varints(buffer_, f, what, out.dims); break;
            case 2: out.element_type = static_cast<int32_t>(field_int64(f, what)); break;
            case 8: out.name = text(f, what); break;
            case 13: entry(payload(f, what), added(out.external_data)); break;
            // Set anew each time the field comes, so the last one counts; a value other than the
            // external one gives false.
            case 14: out.external = field_int64(f, what) == kExternalDataLocation; break;
            // float, int32, string, int64, raw, double and uint64 data: measured, never copied.
            case 4:
            case 5:
            case 6:
            case 7:
            case 9:
            case 10:
            // Adds up whole fields with their tags and lengths, so the sum is slightly more than
            // the data: 4 bytes of raw data count as 6, one for the tag and one for the length.
            case 11: out.data_size += f.whole.size(); break;
            default: break;
            }
        }
    }

    // Values and indices are single members, not list items, so they are read in place and do not
    // count towards the message limit.
    void sparse_tensor(Span span, SparseTensor& out) {
        static const char what[] = "SparseTensorProto";
        MessageReader fields(buffer_, span, what);
        for (WireField f; fields.next(f);) {
            switch (f.number) {
            case 1: tensor(payload(f, what), out.values); break;
            case 2: tensor(payload(f, what), out.indices); break;
            case 3: append_varints(buffer_, f, what, out.dims); break;
            default: break;
            }
        }
    }

    void value_info(Span span, ValueInfo& out, Span whole) {
        static const char what[] = "ValueInfoProto";
        out.field = whole;
        MessageReader fields(buffer_, span, what);
        for (WireField f; fields.next(f);) {
            switch (f.number) {
            case 1: out.name = text(f, what); break;
            // Type nesting starts at 0 for each value, independent of how deep its graph lies.
            case 2: type(payload(f, what), out.type, 0); break;
            default: break;
            }
        }
    }

    // TypeProto's value is a oneof: a case other than the one read so far replaces it.
    static void become(ValueType& out, ValueType::Kind kind) {
        if (out.kind == kind) return;
        out = ValueType{};
        out.kind = kind;
    }

    // A struct cannot hold itself by value, so the inner type sits in a vector with at most one
    // item. A repeated field finds that item and merges into it.
    static ValueType& contained(ValueType& out) {
        if (out.contained.empty()) out.contained.emplace_back();
        return out.contained.front();
    }

    // A sequence of maps to tensors is read at depth 0 for the sequence, 1 for the map and 2 for
    // the tensor, each the `contained` type of the one before.
    void type(Span span, ValueType& out, int depth) {
        static const char what[] = "TypeProto";
        MessageReader fields(buffer_, span, what);
        for (WireField f; fields.next(f);) {
            switch (f.number) {
            case 1:
                become(out, ValueType::Kind::Tensor);
                tensor_type(payload(f, what), out);
                break;
            case 8:
                become(out, ValueType::Kind::SparseTensor);
                tensor_type(payload(f, what), out);
                break;
            case 4:
                become(out, ValueType::Kind::Sequence);
                element_type_of(payload(f, what), out, deeper(depth, f, what), "TypeProto.Sequence");
                break;
            case 9:
                become(out, ValueType::Kind::Optional);
                element_type_of(payload(f, what), out, deeper(depth, f, what), "TypeProto.Optional");
                break;
            case 5:
                become(out, ValueType::Kind::Map);
                map_type(payload(f, what), out, deeper(depth, f, what));
                break;
            default: break;
            }
        }
    }

    void tensor_type(Span span, ValueType& out) {
        static const char what[] = "TypeProto.Tensor";
        MessageReader fields(buffer_, span, what);
        for (WireField f; fields.next(f);) {
            switch (f.number) {
            case 1: out.element_type = static_cast<int32_t>(field_int64(f, what)); break;
            case 2:
                // Set even when the shape lists no dimensions, which tells a scalar (a shape of
                // rank 0) from a tensor that declares no shape; `dims` is empty for both.
                out.has_shape = true;
                shape(payload(f, what), out.dims);
                break;
            default: break;
            }
        }
    }

    // Sequence and optional both keep their inner type in field 1, so they share this reader;
    // `what` makes an error name the right one.
    void element_type_of(Span span, ValueType& out, int depth, const char* what) {
        MessageReader fields(buffer_, span, what);
        for (WireField f; fields.next(f);) {
            if (f.number == 1) type(payload(f, what), contained(out), depth);
        }
    }

    // For a map, element_type holds the type of the keys; the type of the values goes to
    // `contained`.
    void map_type(Span span, ValueType& out, int depth) {
        static const char what[] = "TypeProto.Map";
        MessageReader fields(buffer_, span, what);
        for (WireField f; fields.next(f);) {
            switch (f.number) {
            case 1: out.element_type = static_cast<int32_t>(field_int64(f, what)); break;
            case 2: type(payload(f, what), contained(out), depth); break;
            default: break;
            }
        }
    }

    void shape(Span span, std::vector<Dimension>& dims) {
        static const char what[] = "TensorShapeProto";
        MessageReader fields(buffer_, span, what);
        for (WireField f; fields.next(f);) {
            // A dimension without any field is still added, as an axis of unknown size; skipping
            // it would shift the axes after it and lower the rank.
            if (f.number == 1) dimension(payload(f, what), added(dims));
        }
    }

    // Size and symbol exclude each other, so each case clears what the other set: a 5 followed by
    // `N` ends as the symbol `N` with value 0.
    void dimension(Span span, Dimension& out) {
        static const char what[] = "TensorShapeProto.Dimension";
        MessageReader fields(buffer_, span, what);
        for (WireField f; fields.next(f);) {
            switch (f.number) {
            case 1:
                out.kind = Dimension::Kind::Value;
                out.value = field_int64(f, what);
                out.symbol.clear();
                break;
            case 2:
                out.kind = Dimension::Kind::Symbol;
                out.symbol = text(f, what);
                out.value = 0;
                break;
            default: break;
            }
        }
    }

    // Serves both the model's metadata and the key and value pairs that say where a tensor's
    // external data lies.
    void entry(Span span, StringEntry& out) {
        static const char what[] = "StringStringEntryProto";
        MessageReader fields(buffer_, span, what);
        for (WireField f; fields.next(f);) {
            switch (f.number) {
            case 1: out.key = text(f, what); break;
            case 2: out.value = text(f, what); break;
            default: break;
            }
        }
    }

    void opset(Span span, OperatorSet& out) {
        static const char what[] = "OperatorSetIdProto";
        MessageReader fields(buffer_, span, what);
        for (WireField f; fields.next(f);) {
            switch (f.number) {
            case 1: out.domain = text(f, what); break;
            case 2: out.version = field_int64(f, what); break;
            default: break;
            }
        }
    }

    // A function stands beside the graph, not inside it, so its nodes start again at depth 0.
    // Unlike a graph's nodes, they do not get their place in the buffer recorded.
    void function(Span span, Function& out) {
        static const char what[] = "FunctionProto";
        MessageReader fields(buffer_, span, what);
        for (WireField f; fields.next(f);) {
            switch (f.number) {
            case 1: out.name = text(f, what); break;
            case 7: node(payload(f, what), added(out.nodes), 0); break;
            case 10: out.domain = text(f, what); break;
            default: break;
            }
        }
    }
};

}  // namespace

Model read_model(const uint8_t* data, std::size_t size) {
    Model model;
    model.byte_size = size;
    // A null pointer is accepted only with size 0, where there is nothing to dereference: an empty
    // protobuf message is valid and sets no field.
    if (size > 0 && data == nullptr) throw ModelFileError("no bytes to read");
    ModelReader(data).model({0, size}, model);
    return model;
}

Model read_model(const std::vector<uint8_t>& bytes) { return read_model(bytes.data(), bytes.size()); }

}  // namespace mivela
