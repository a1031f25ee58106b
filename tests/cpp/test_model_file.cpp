// The model file reader on every committed model, on what the fixtures are known to declare,
// on each truncation of them, and on hostile bytes, which must be refused with ModelFileError.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "check.h"
#include "lib/model_file/model_file.h"
#include "lib/model_file/model_file_queries.h"
#include "model_fixtures.h"

using namespace mivela;
using mivela_test::file_bytes;
using mivela_test::package_path;

namespace {

// The file's bytes are a temporary that is gone when this returns, so the tests rely on the Model
// owning all they look at.
Model fixture(const std::string& relative) { return read_model(file_bytes(package_path(relative))); }

// The text of the ModelFileError reading `bytes` raises, or "" when it reads.
std::string refusal(const std::vector<uint8_t>& bytes, const std::function<void(const Model&)>& then = nullptr) {
    // Only ModelFileError is turned into text. An exception of another type, such as
    // std::bad_alloc from a huge length, escapes and does not pass for a refusal.
    try {
        Model model = read_model(bytes);
        // `then` runs inside the try, so a query that refuses the model, or a test that throws
        // ModelFileError itself, is reported the same way as a failed read.
        if (then) then(model);
    } catch (const ModelFileError& error) {
        return error.what();
    }
    return "";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Builders of hostile messages.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    // Encoded fields placed end to end form a valid message, so joining the byte vectors is all it
    // takes to give a message several fields.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Wraps `payload` as a length-delimited field, so nested calls read from the outside in. For
// example, message(7, {0x0C}) gives 0x3A 0x01 0x0C: the tag 7 << 3 | 2, the length 1, then the
// payload. The byte positions expected in the refusals below count these tag and length bytes.
std::vector<uint8_t> message(uint32_t number, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out;
    append_length_delimited(out, number, payload);
    return out;
}
std::vector<uint8_t> text(uint32_t number, const std::string& value) {
    std::vector<uint8_t> out;
    append_string_field(out, number, value);
    return out;
}
// varint(1, 9) gives 0x08 0x09: the tag 1 << 3 | 0, then the value.
std::vector<uint8_t> varint(uint32_t number, uint64_t value) {
    std::vector<uint8_t> out;
    append_varint_field(out, number, value);
    return out;
}

// A model whose graph holds an If node whose branch holds one, `levels` graphs deep in all.
std::vector<uint8_t> nested_graphs(int levels) {
    // Built from the inside out: each round wraps the graph so far in an attribute (name 1, graph
    // 6, type 20), that in an If node, and that in a new graph. The loop starts at 1 because the
    // innermost graph is already one level, so nested_graphs(3) holds two If nodes.
    std::vector<uint8_t> graph = text(2, "innermost");
    for (int level = 1; level < levels; ++level) {
        std::vector<uint8_t> attribute = text(1, "then_branch") + message(6, graph) + varint(20, 5);
        graph = message(1, text(4, "If") + message(5, attribute));
    }
    return message(7, graph);
}

// A model whose input is a sequence of sequences ... of tensors, `levels` types deep.
std::vector<uint8_t> nested_types(int levels) {
    // The innermost type is a tensor of element type 1. Each round puts the type so far in field 1
    // of a sequence, which is field 4 of a new type, so `levels` counts the tensor itself as well.
    std::vector<uint8_t> type = message(1, varint(1, 1));
    for (int level = 1; level < levels; ++level) type = message(4, message(1, type));
    return message(7, message(11, text(1, "x") + message(2, type)));
}

// One text per dimension, in order and with repeats kept, so that a whole shape can be compared at
// once: a symbol n, the value 256 and a dimension that has neither give "n", "256", "?".
std::vector<std::string> symbols(const std::vector<Dimension>& dims) {
    std::vector<std::string> found;
    for (const Dimension& dim : dims) {
        found.push_back(dim.kind == Dimension::Kind::Symbol ? dim.symbol
                        : dim.kind == Dimension::Kind::Value ? std::to_string(dim.value)
                                                             : "?");
    }
    return found;
}

}  // namespace

TEST_CASE("every committed model reads, and plain text is refused") {
    auto paths = mivela_test::model_fixture_paths();
    // Without a lower bound, a wrong folder would give an empty list and the loop below would pass
    // without reading a single model.
    CHECK(paths.size() >= 45);
    for (const std::string& path : paths) {
        // A message with no graph at all still parses, so reading without an error proves little
        // by itself; the graph must be there exactly once and hold nodes.
        std::string problem = refusal(file_bytes(path), [](const Model& model) {
            if (model.graph_field_count != 1 || model.graph.nodes.empty()) throw ModelFileError("no graph");
        });
        // The check runs only after a problem, and always fails then: comparing the two texts puts
        // the path and the refusal into the report.
        if (!problem.empty()) CHECK_EQ(path + ": " + problem, path);
    }
    CHECK(contains(refusal(file_bytes(package_path("tests/testthat/fixtures/not_a_model.onnx"))), "unsupported wire type"));
}

TEST_CASE("versions, opsets, metadata and declared types read as onnx wrote them") {
    Model rank0 = fixture("tests/testthat/fixtures/rank0.onnx");
    CHECK_EQ(rank0.ir_version, 8);
    CHECK_EQ(rank0.producer_name, "mivela make-fixtures");
    CHECK_EQ(rank0.opset_imports.size(), 1u);
    // ONNX's default operator domain is written as the empty string.
    CHECK_EQ(rank0.opset_imports.at(0).domain, "");
    CHECK_EQ(rank0.opset_imports.at(0).version, 17);
    // A scalar has a shape with no dimensions, so `has_shape` is true while `dims` is empty. A
    // reader that looked at `dims` alone could not tell this from a missing shape.
    const ValueType& total = rank0.graph.outputs.at(0).type;
    CHECK(total.kind == ValueType::Kind::Tensor && total.element_type == 1 && total.has_shape && total.dims.empty());
    CHECK(symbols(rank0.graph.inputs.at(0).type.dims) == std::vector<std::string>{"n"});

    // No shape at all is not rank 0.
    Model no_shape = fixture("tests/testthat/fixtures/no_shape.onnx");
    CHECK_EQ(no_shape.graph.inputs.at(0).name, "x");
    CHECK(!no_shape.graph.inputs.at(0).type.has_shape);
    CHECK(no_shape.graph.inputs.at(1).type.has_shape && no_shape.graph.inputs.at(1).type.dims.empty());
    CHECK(!no_shape.graph.outputs.at(0).type.has_shape);

    Model described = fixture("tests/testthat/fixtures/described.onnx");
    CHECK_EQ(described.domain, "org.mivela.tests");
    CHECK_EQ(described.model_version, 7);
    CHECK_EQ(described.doc_string, "A model that describes itself.");
    CHECK_EQ(described.graph.name, "described_graph");
    CHECK_EQ(described.metadata_props.size(), 3u);
    // The key is compared as UTF-8 bytes, five of them for three characters. The escape \xa9 ends
    // before the t, since t is not a hexadecimal digit.
    CHECK_EQ(described.metadata_props.at(2).key, "\xc3\xa9t\xc3\xa9");
    CHECK_EQ(described.metadata_props.at(0).value, "setosa,versicolor,virginica");

    // A sequence of maps from int64 to float tensors.
    Model map_output = fixture("tests/testthat/fixtures/map_output.onnx");
    const ValueType& probs = map_output.graph.outputs.at(0).type;
    CHECK(probs.kind == ValueType::Kind::Sequence && probs.contained.size() == 1);
    const ValueType& map = probs.contained.at(0);
    // For a map, `element_type` holds the type of the keys (7, int64), while the type of the
    // values is the one entry of `contained`.
    CHECK(map.kind == ValueType::Kind::Map && map.element_type == 7 && map.contained.size() == 1);
    CHECK(map.contained.at(0).kind == ValueType::Kind::Tensor && map.contained.at(0).element_type == 1);
}

TEST_CASE("the symbols of inputs and outputs, in order and once each") {
    struct Case {
        const char* fixture;
        std::vector<std::string> inputs, outputs;
    };
    // Names come back as raw text, with quotes, backslashes and tabs unescaped. Dimensions with
    // fixed values contribute nothing, so fixed_1x3 gives two empty lists. Inputs and outputs are
    // collected separately, which is why the order differs between them for transpose_sym.
    const Case cases[] = {
        {"transpose_sym.onnx", {"rows", "cols"}, {"cols", "rows"}},
        {"escaped_dims.onnx", {"ba\"tch", "back\\slash", "tab\there", "\xc3\xbcn\xc3\xaf"}, {"ba\"tch", "back\\slash", "tab\there", "\xc3\xbcn\xc3\xaf"}},
        {"typed_identity.onnx",
         {"rows", "cols", "n_f16", "n_bf16", "n_i8", "n_i16", "n_i32", "n_u8", "n_u16", "n_u32", "n_u64"},
         {"rows", "cols", "n_f16", "n_bf16", "n_i8", "n_i16", "n_i32", "n_u8", "n_u16", "n_u32", "n_u64"}},
        {"fixed_1x3.onnx", {}, {}},
        {"streaming_state.onnx", {"samples"}, {}},
    };
    for (const Case& c : cases) {
        Model model = fixture(std::string("tests/testthat/fixtures/") + c.fixture);
        CHECK(dimension_symbols(model.graph.inputs) == c.inputs);
        CHECK(dimension_symbols(model.graph.outputs) == c.outputs);
    }
}

TEST_CASE("class labels of a tree classifier and its ZipMap") {
    Model tree = fixture("inst/extdata/iris_tree.onnx");
    CHECK_EQ(tree.opset_imports.at(1).domain, "ai.onnx.ml");
    CHECK_EQ(tree.opset_imports.at(1).version, 3);
    // There is one result per node that carries labels, in node order. The classifier and the
    // ZipMap after it name the same three classes, so the same integers are expected twice.
    auto labels = class_labels(tree.graph);
    CHECK_EQ(labels.size(), 2u);
    for (const ClassLabels& found : labels) {
        CHECK(found.ints == (std::vector<int64_t>{0, 1, 2}));
        CHECK(found.strings.empty());
    }
    CHECK_EQ(labels.at(0).op_type, "TreeEnsembleClassifier");
    CHECK_EQ(labels.at(1).op_type, "ZipMap");
    // Nodes of other kinds have none, even with an attribute of that name.
    CHECK(class_labels(fixture("inst/extdata/iris_logreg.onnx").graph).empty());
    // A hand-made node whose `domain` is left unset: the operator's name alone must not be enough
    // to be taken for a classifier.
    Node lookalike;
    lookalike.op_type = "TreeEnsembleClassifier";  // in the default domain: not the ML operator
    CHECK(!class_labels(lookalike).has_value());
}

TEST_CASE("a Loop body is read as a graph of its own, tensor data measured not copied") {
    Model loop = fixture("tests/testthat/fixtures/long_loop.onnx");
    const Node* found = nullptr;
    // `found` points into `loop.graph.nodes`, so `loop` must stay alive and unchanged for as long
    // as the pointer is used. With several Loop nodes this would keep the last.
    for (const Node& node : loop.graph.nodes) found = node.op_type == "Loop" ? &node : found;
    CHECK(found != nullptr);
    if (!found) return;
    CHECK_EQ(found->attributes.size(), 1u);
    const Attribute& body = found->attributes.at(0);
    CHECK_EQ(body.name, "body");
    // 5 is ONNX's attribute type for a graph, the same number nested_graphs writes into field 20.
    CHECK_EQ(body.type, 5);
    CHECK_EQ(body.graphs.size(), 1u);
    const Graph& step = body.graphs.at(0);
    CHECK_EQ(step.name, "step");
    CHECK_EQ(step.nodes.size(), 3u);
    CHECK_EQ(step.nodes.at(0).op_type, "MatMul");
    // A Loop body takes the iteration number first, a scalar, then the condition, then the carried
    // values; that is why the 256 x 256 state is input 2.
    CHECK(step.inputs.at(0).type.has_shape && step.inputs.at(0).type.dims.empty());
    CHECK(symbols(step.inputs.at(2).type.dims) == (std::vector<std::string>{"256", "256"}));
    // 16 x 16 floats as raw data: the field's 1024 bytes, tag and length.
    CHECK_EQ(loop.graph.initializers.at(0).name, "w_block");
    CHECK(loop.graph.initializers.at(0).dims == (std::vector<int64_t>{16, 16}));
    // 16 * 16 floats of 4 bytes are 1024 bytes. The tag takes one byte and the length two, since
    // 1024 does not fit the 7 bits of a one-byte varint.
    CHECK_EQ(loop.graph.initializers.at(0).data_size, 1024u + 3u);
    CHECK(!loop.graph.initializers.at(0).external);
    CHECK(external_data_files(loop).empty());
}

TEST_CASE("external data wherever a tensor can be: initializers, Constant values, branch bodies") {
    struct Expected {
        std::string tensor, location;
        uint64_t offset, length;
    };
    struct Case {
        const char* fixture;
        std::vector<Expected> references;
    };
    // Tensors that share a file are told apart by offset: in ext.bin, w takes bytes 0 to 11 and b
    // starts at 12. A location is reported just as the model writes it, `../outside.bin` included.
    const Case cases[] = {
        {"ext.onnx", {{"w", "ext.bin", 0, 12}, {"b", "ext.bin", 12, 12}}},
        {"constant.onnx", {{"c_value", "constant.bin", 0, 8}}},
        // onnx sorts a node's attributes by name: the else branch comes first.
        {"branches.onnx", {{"else_c_value", "branches.bin", 8, 8}, {"then_w", "branches.bin", 0, 8}}},
        {"outside.onnx", {{"w", "../outside.bin", 0, 8}}},
    };
    for (const Case& c : cases) {
        Model model = fixture(std::string("tests/testthat/fixtures/external/") + c.fixture);
        auto references = external_data_files(model);
        CHECK_EQ(references.size(), c.references.size());
        // A failed CHECK does not end the test, so the loop is bounded by both sizes; a missing
        // reference then fails the size check above without an index past the end.
        for (std::size_t i = 0; i < references.size() && i < c.references.size(); ++i) {
            CHECK_EQ(references[i].tensor_name, c.references[i].tensor);
            CHECK_EQ(references[i].location, c.references[i].location);
            CHECK_EQ(references[i].offset, c.references[i].offset);
            CHECK(references[i].length == c.references[i].length);
        }
        // Locations are listed once each: ext.onnx has two references into ext.bin but a single
        // location.
        CHECK(external_data_locations(model) == std::vector<std::string>{c.references.at(0).location});
    }
    // Each initializer says it is external and keeps no data of its own.
    for (const Tensor& tensor : fixture("tests/testthat/fixtures/external/ext.onnx").graph.initializers) {
        // The entries that name the file, offset and length are not tensor data, so they must not
        // add to `data_size`.
        CHECK(tensor.external && tensor.data_size == 0);
    }
}

TEST_CASE("external data offsets and lengths that are not byte counts are refused") {
    // Builds a model with one initializer, `w`, whose external data entries are a valid location
    // and the entry under test. The last field, number 14 with value 1, is what marks the tensor
    // as external.
    auto tensor_with = [](const std::string& key, const std::string& value) {
        std::vector<uint8_t> entries = message(13, text(1, "location") + text(2, "w.bin")) + message(13, text(1, key) + text(2, value));
        return message(7, message(5, text(8, "w") + entries + varint(14, 1)));
    };
    // Each value is one that a lenient number parser could let through: a sign, trailing letters,
    // nothing at all, 2^64 (one more than 64 bits hold) and a leading space.
    const std::pair<const char*, const char*> bad[] = {
        {"offset", "-1"}, {"offset", "12x"}, {"length", ""}, {"length", "18446744073709551616"}, {"offset", " 1"},
    };
    for (const auto& [key, value] : bad) {
        // The offset and length are plain strings to the file format. They are parsed when the
        // references are collected, so the query has to run for the refusal to appear.
        CHECK(contains(refusal(tensor_with(key, value), [](const Model& m) { external_data_files(m); }), "is not a byte count"));
    }
    // 2^64 - 1 is the largest count that fits and must be accepted unchanged. A wrong result
    // throws from inside the query, which makes the text non-empty and fails the check below.
    std::string none = refusal(tensor_with("length", "18446744073709551615"), [](const Model& m) {
        auto found = external_data_files(m);
        if (found.size() != 1 || found[0].length != UINT64_MAX || found[0].location != "w.bin") throw ModelFileError("wrong");
    });
    CHECK_EQ(none, "");
}

TEST_CASE("every truncation is refused or read, and one inside the graph is always refused") {
    int read_whole = 0;
    for (const std::string& path : mivela_test::model_fixture_paths()) {
        const std::vector<uint8_t> bytes = file_bytes(path);
        // The uncut model supplies the yardsticks for the cuts: its number of nodes and the byte
        // range of its graph field.
        const Model whole = read_model(bytes);
        // Every length for small files, a few hundred spread over large ones.
        const std::size_t step = bytes.size() < 4096 ? 1 : bytes.size() / 300;
        // A file of 30000 bytes is cut at every 100th byte, about 300 cuts; small files are cut at
        // every length. Length 0 is included, the full length is not.
        for (std::size_t length = 0; length < bytes.size(); length += step) {
            std::string problem;
            try {
                Model cut = read_model(bytes.data(), length);
                // Counts the prefixes that read with the complete graph, to prove below that the
                // loop also met cuts after the graph and not just refusals.
                read_whole += cut.graph_field_count == 1 && cut.graph.nodes.size() == whole.graph.nodes.size();
            } catch (const ModelFileError& error) {
                problem = error.what();
            }
            // Both comparisons are strict. A cut exactly at `end` leaves the graph field whole and
            // may read; a cut before it leaves the field's declared length reaching past the
            // bytes, which has to be refused.
            const bool inside_graph = length > whole.graph_field.begin && length < whole.graph_field.end;
            if (inside_graph && problem.empty()) CHECK_EQ(path + " cut at " + std::to_string(length), "refused");
        }
    }
    // onnx writes the opset imports after the graph, so some prefixes hold the graph whole.
    CHECK(read_whole > 0);
}

TEST_CASE("hostile bytes are refused with what is wrong and where") {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* problem;
    };
    // Ten bytes with the continuation bit set and then an eleventh. The position expected for it
    // is byte 1, where the varint starts, not the byte where it became too long.
    const std::vector<uint8_t> eleven = {0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    // Nine bytes carry 63 bits, so the tenth has room for one more: 0x01 would fill bit 63, while
    // 0x02 asks for bit 64.
    const std::vector<uint8_t> past_64 = {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
    // The length is nine groups of seven one-bits, 2^63 - 1, with a single byte after it. Adding
    // such a length to a position could overflow, and reserving that much memory would fail, so it
    // must be refused before either is relied on.
    const std::vector<uint8_t> huge_length = {0x3A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00};
    // In "node longer than its graph" the bytes are 3A 04 0A 04 22 01 41 41. The node claims 4
    // bytes where its graph has 2 left, though the file itself has 4. A length must therefore be
    // held against the message around it, not the end of the file. Positions count from the start
    // of the file: byte 3 is the node's length.
    const Case cases[] = {
        {"overlong varint", eleven, "varint longer than 10 bytes in ModelProto at byte 1"},
        {"varint past 64 bits", past_64, "varint overflows 64 bits"},
        {"truncated varint", {0x08, 0x80}, "truncated varint"},
        {"truncated tag", {0x80}, "truncated varint in ModelProto at byte 0"},
        {"length past the end", {0x3A, 0x05, 0x00}, "length past the end of the message in ModelProto at byte 1"},
        {"huge length", huge_length, "length past the end"},
        {"node longer than its graph", message(7, std::vector<uint8_t>{0x0A, 0x04, 0x22, 0x01}) + std::vector<uint8_t>{0x41, 0x41},
         "length past the end of the message in GraphProto at byte 3"},
        {"group start", {0x0B, 0x0C}, "unsupported wire type 3"},
        {"group end inside a graph", message(7, {0x0C}), "unsupported wire type 4 in GraphProto at byte 2"},
        {"wire type 7", {0x0F}, "unsupported wire type 7"},
        {"field number 0", {0x00, 0x00}, "invalid field number"},
        {"ir version as bytes", text(1, "8"), "field 1 is length-delimited, not varint"},
        {"graph as a varint", varint(7, 1), "field 7 is varint, not length-delimited"},
        {"truncated fixed32 float", message(7, message(1, message(5, {0x15, 0x00, 0x00}))), "truncated fixed-width value in AttributeProto"},
        {"packed floats cut mid-value", message(7, message(1, message(5, message(7, {1, 2, 3, 4, 5})))), "not a multiple of 4 bytes"},
        {"packed dims with a cut varint", message(7, message(5, message(1, {0x01, 0x80}))), "truncated varint in TensorProto"},
        {"huge count of dims", message(7, message(5, std::vector<uint8_t>{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01})), "length past the end"},
        {"graphs 66 deep", nested_graphs(66), "nesting deeper than 64 in AttributeProto"},
        {"types 66 deep", nested_types(66), "nesting deeper than 64 in TypeProto"},
        {"opset version as fixed64", message(8, {0x11, 1, 2, 3, 4, 5, 6, 7, 8}), "field 2 is fixed64, not varint in OperatorSetIdProto"},
    };
    for (const Case& c : cases) {
        std::string problem = refusal(c.bytes);
        // `problem` need only contain the expected part, so some cases leave out the message name
        // and position. As above, the comparison that follows is there to print both texts when
        // they differ.
        if (!contains(problem, c.problem)) CHECK_EQ(std::string(c.name) + ": " + problem, std::string(c.name) + ": " + c.problem);
    }
    // Just inside the limits, and what protobuf allows: read.
    CHECK_EQ(refusal(nested_graphs(65)), "");
    // 65 types are 64 nested inside an outermost one, which is exactly the limit; the case of 66
    // above is one step over it.
    CHECK_EQ(refusal(nested_types(65)), "");
    // No bytes at all are a valid protobuf message with no fields set, so the reader accepts them
    // and leaves it to its callers to notice that there is no graph.
    CHECK_EQ(refusal({}), "");
    const std::vector<uint8_t> ten = {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    // All 64 bits are set, the largest varint there is, and as a signed 64-bit number that is -1:
    // protobuf writes negative int64 values in ten bytes.
    CHECK_EQ(read_model(ten).ir_version, -1);
    // Unknown fields of every wire type are skipped.
    const std::vector<uint8_t> unknown = {0xF8, 0x01, 0x05, 0xF9, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 0xFD, 0x01, 1, 2, 3, 4};
    // The tags F8 01, F9 01 and FD 01 are field 31 as a varint, a fixed64 and a fixed32. Reading 9
    // from the field that follows shows that each value was skipped by its exact length; one byte
    // too few or too many would misread the next tag.
    CHECK_EQ(read_model(unknown + varint(1, 9)).ir_version, 9);
}

TEST_CASE("a message field given twice is merged, as protobuf does") {
    // Two graph fields: nodes of both, the name of the last. Dims of two shapes: joined.
    std::vector<uint8_t> bytes = message(7, text(2, "first") + message(1, text(4, "Relu"))) +
                                 message(7, text(2, "second") + message(1, text(4, "Abs")));
    Model model = read_model(bytes);
    CHECK_EQ(model.graph.name, "second");
    CHECK_EQ(model.graph.nodes.size(), 2u);
    // The merged graph looks like any other, so this count is the sign that it came from two
    // fields; the test of the committed models insists on 1.
    CHECK_EQ(model.graph_field_count, 2u);
    // A packed and an unpacked run of the same repeated field add up.
    std::vector<uint8_t> attribute = text(1, "axes") + message(8, {0x01, 0x7F}) + varint(8, 3) +
                                     message(7, {0, 0, 0x80, 0x3F}) + std::vector<uint8_t>{0x3D, 0, 0, 0, 0x40};
    // Field 8 holds the integers: a packed run of 1 and 127, then a single 3 with its own tag. All
    // must land in one list, in file order.
    Model attributes = read_model(message(7, message(1, message(5, attribute))));
    const Attribute& axes = attributes.graph.nodes.at(0).attributes.at(0);
    CHECK(axes.ints == (std::vector<int64_t>{1, 127, 3}));
    // Field 7 comes packed as 00 00 80 3F, which is 1.0 in little-endian order, and then under the
    // tag 0x3D (7 << 3 | 5) as a lone fixed32, 00 00 00 40, which is 2.0.
    CHECK(axes.floats == (std::vector<float>{1.0f, 2.0f}));
}
