/*
 * Translates between the runtime's description of a value, the ModelValueType tree and the text
 * users see. Reading starts in model_value_type(), which owns the description; read_value_type()
 * picks a reader by kind, and sequences and optionals keep the type they contain behind a shared
 * pointer. A nested description that the runtime creates on the way is owned by a local variable,
 * which has to live as long as the views cast from it are in use. Writing goes through
 * type_text(), which TypeTextWriter calls again for a contained type.
 */
#include "lib/elements/model_value_type.h"

#include <cstddef>

#include "binding/r_values/quoted_text.h"
#include "lib/errors/runtime_failure.h"
#include "runtime/fault.h"
#include "runtime/status.h"

namespace mivela {

namespace ort = runtime::ort;
namespace member = runtime::ort::member;

namespace {

// The names are string literals, so a pointer returned by element_type_name() stays valid for the
// life of the program.
struct ElementTypeEntry {
    ElementType type;
    const char* name;
};

// Declaration order; the one table behind both directions of the conversion.
constexpr ElementTypeEntry element_types[] = {
    {ElementType::Float32, "Float32"},
    {ElementType::Uint8, "Uint8"},
    {ElementType::Int8, "Int8"},
    {ElementType::Uint16, "Uint16"},
    {ElementType::Int16, "Int16"},
    {ElementType::Int32, "Int32"},
    {ElementType::Int64, "Int64"},
    {ElementType::String, "String"},
    {ElementType::Bool, "Bool"},
    {ElementType::Float16, "Float16"},
    {ElementType::Float64, "Float64"},
    {ElementType::Uint32, "Uint32"},
    {ElementType::Uint64, "Uint64"},
    {ElementType::Bfloat16, "Bfloat16"},
    {ElementType::Complex64, "Complex64"},
    {ElementType::Complex128, "Complex128"},
    {ElementType::Float8E4M3FN, "Float8E4M3FN"},
    {ElementType::Float8E4M3FNUZ, "Float8E4M3FNUZ"},
    {ElementType::Float8E5M2, "Float8E5M2"},
    {ElementType::Float8E5M2FNUZ, "Float8E5M2FNUZ"},
    {ElementType::Uint4, "Uint4"},
    {ElementType::Int4, "Int4"},
    {ElementType::Undefined, "Undefined"},
};

// ---- Text form ----

template <typename Item, typename Render>
void append_list(std::string& out, const std::vector<Item>& items, Render render) {
    // The separator goes before each item but the first, so an empty list gives [] and a single
    // item has no comma.
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += render(items[i]);
    }
    out += ']';
}

// One overload per alternative of the variant: std::visit does not compile when an alternative has
// none, so a new kind of type cannot be left without a text.
struct TypeTextWriter {
    std::string operator()(const TensorType& tensor) const {
        std::string out = "Tensor { ty: ";
        out += element_type_name(tensor.element);
        out += ", shape: ";
        append_list(out, tensor.dimensions, [](int64_t dimension) { return std::to_string(dimension); });
        out += ", dimension_symbols: SymbolicDimensions(";
        // Symbols are quoted, so an unnamed dimension still shows as "" and the list keeps one
        // entry per dimension.
        append_list(out, tensor.dimension_symbols, [](const std::string& symbol) { return binding::quote_text(symbol); });
        out += ") }";
        return out;
    }
    std::string operator()(const SequenceType& sequence) const {
        // The pointer must be set. The readers below fill it through nested() or std::make_shared.
        return "Sequence(" + type_text(*sequence.element) + ")";
    }
    std::string operator()(const MapType& map) const {
        return std::string("Map { key: ") + element_type_name(map.key) + ", value: " + element_type_name(map.value) + " }";
    }
    std::string operator()(const OptionalType& optional) const {
        return "Optional(" + type_text(*optional.contained) + ")";
    }
};

// ---- Reading the runtime's type description ----
// Runtime failures surface here as RuntimeStatus; model_value_type() turns them into faults.

using runtime::query;

// Casts hand out views into the description they were given; they are never released.
template <typename CastMember, typename View>
const View* view_as(const ort::OrtTypeInfo* info, const char* pointer_name) {
    return runtime::require_object(query<CastMember, const View*>(info), pointer_name);
}

// Returned for the caller to throw, so that the `default` branches visibly end in a `throw`.
InternalFault unsupported_kind() { return InternalFault("internal error: entered unreachable code"); }

template <typename Alternative>
std::shared_ptr<const ModelValueType> nested(Alternative alternative) {
    // Copies of the outer type share this object, which is why it is const.
    return std::make_shared<const ModelValueType>(ModelValueType{std::move(alternative)});
}

// Declared ahead because read_optional() and read_value_type() call each other.
ModelValueType read_value_type(const ort::OrtTypeInfo* info);

ElementType tensor_element_of(const ort::OrtTensorTypeAndShapeInfo* tensor) {
    return element_type_from_number(query<member::GetTensorElementType, int>(tensor));
}

TensorType read_tensor(const ort::OrtTypeInfo* info) {
    auto* tensor = view_as<member::CastTypeInfoToTensorInfo, ort::OrtTensorTypeAndShapeInfo>(info, "tensor_info");
    TensorType result{tensor_element_of(tensor), {}, {}};
    auto rank = query<member::GetDimensionsCount, std::size_t>(tensor);
    // The runtime writes `rank` values into this buffer, so it is sized before the call. A scalar
    // has rank 0, which leaves both dimensions and symbols empty.
    result.dimensions.resize(rank);
    runtime::check(runtime::api().call<member::GetDimensions>(tensor, result.dimensions.data(), rank));
    std::vector<const char*> symbols(rank, nullptr);
    runtime::check(runtime::api().call<member::GetSymbolicDimensions>(tensor, symbols.data(), rank));
    for (const char* symbol : symbols) {
        std::string text = runtime::require_object(symbol, "dimension_symbol");
        // Model files may carry any bytes here; only UTF-8 is kept.
        result.dimension_symbols.push_back(binding::is_utf8(text) ? std::move(text) : std::string());
    }
    return result;
}

// A tensor of element 0 is shown as Undefined, but a map always has concrete key and value types.
ElementType map_element(int number, const char* role) {
    // Only 0 is refused here; a number the table lacks, such as 99, still comes back as Undefined.
    if (number == 0) throw InternalFault(std::string("map ") + role + " element type is undefined");
    return element_type_from_number(number);
}

MapType read_map(const ort::OrtTypeInfo* info) {
    auto* map = view_as<member::CastTypeInfoToMapTypeInfo, ort::OrtMapTypeInfo>(info, "map_type_info");
    int key = query<member::GetMapKeyType, int>(map);
    // The key comes as a bare number, but the value as a whole type description. `value` owns that
    // description and `value_tensor` points into it, so the owner must stay until the element
    // number has been read.
    auto value = runtime::create<runtime::TypeInfo, member::GetMapValueType>("map_value_type_info", map);
    auto* value_tensor = view_as<member::CastTypeInfoToTensorInfo, ort::OrtTensorTypeAndShapeInfo>(value.get(), "tensor_info");
    int value_element = query<member::GetTensorElementType, int>(value_tensor);
    return MapType{map_element(key, "key"), map_element(value_element, "value")};
}

SequenceType read_sequence(const ort::OrtTypeInfo* info) {
    auto* sequence = view_as<member::CastTypeInfoToSequenceTypeInfo, ort::OrtSequenceTypeInfo>(info, "sequence_type_info");
    auto element = runtime::create<runtime::TypeInfo, member::GetSequenceElementType>("sequence_element_type_info", sequence);
    // The readers are called directly and not through read_value_type(), so a sequence may hold
    // tensors or maps, but a sequence of sequences, of optionals or of sparse tensors ends in the
    // fault.
    switch (query<member::GetOnnxTypeFromTypeInfo, int>(element.get())) {
        case ort::value_kind::tensor: return SequenceType{nested(read_tensor(element.get()))};
        case ort::value_kind::map: return SequenceType{nested(read_map(element.get()))};
        default: throw unsupported_kind();
    }
}

OptionalType read_optional(const ort::OrtTypeInfo* info) {
    auto* optional = view_as<member::CastTypeInfoToOptionalTypeInfo, ort::OrtOptionalTypeInfo>(info, "optional_type_info");
    auto contained =
        runtime::create<runtime::TypeInfo, member::GetOptionalContainedTypeInfo>("optional_contained_type_info", optional);
    // This goes back through read_value_type(), so an optional may hold whatever kind that
    // function reads. `contained` can be released on return, since the result is made of copies.
    return OptionalType{std::make_shared<const ModelValueType>(read_value_type(contained.get()))};
}

ModelValueType read_value_type(const ort::OrtTypeInfo* info) {
    switch (query<member::GetOnnxTypeFromTypeInfo, int>(info)) {
        // A sparse tensor becomes a TensorType like a dense one; neither the result nor its text
        // tells the two apart.
        case ort::value_kind::tensor:
        case ort::value_kind::sparse_tensor: return ModelValueType{read_tensor(info)};
        case ort::value_kind::sequence: return ModelValueType{read_sequence(info)};
        case ort::value_kind::map: return ModelValueType{read_map(info)};
        case ort::value_kind::optional: return ModelValueType{read_optional(info)};
        default: throw unsupported_kind();
    }
}

}  // namespace

// An enum value without a row in the table is named Undefined too, so the result is never null.
const char* element_type_name(ElementType type) {
    for (const ElementTypeEntry& entry : element_types) {
        if (entry.type == type) return entry.name;
    }
    return "Undefined";
}

// Searching the table, where a cast would accept any number, keeps the result to the listed types:
// 16 gives Bfloat16, 23 gives Undefined.
ElementType element_type_from_number(int number) {
    for (const ElementTypeEntry& entry : element_types) {
        if (static_cast<int>(entry.type) == number) return entry.type;
    }
    return ElementType::Undefined;
}

std::string type_text(const ModelValueType& type) { return std::visit(TypeTextWriter{}, type.alternative); }

ModelValueType model_value_type(runtime::TypeInfo type_info) {
    // The runtime produced this description itself; not being able to read it back is nothing
    // a user can cause or fix.
    return rewording_runtime_failures(as_internal_fault("Failed to read a model value type: "),
                                      [&] { return read_value_type(type_info.get()); });
}

}  // namespace mivela
