// The runtime's element types with the names users see, and ModelValueType: the type the
// runtime reports for a model input or output (or an output value), with its text form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "runtime/ort_api.h"
#include "runtime/owners.h"

namespace mivela {

// Values are the runtime's element type numbers.
enum class ElementType : int {
    Float32 = 1, Uint8 = 2, Int8 = 3, Uint16 = 4, Int16 = 5, Int32 = 6, Int64 = 7, String = 8, Bool = 9,
    Float16 = 10, Float64 = 11, Uint32 = 12, Uint64 = 13, Bfloat16 = 16, Complex64 = 14, Complex128 = 15,
    Float8E4M3FN = 17, Float8E4M3FNUZ = 18, Float8E5M2 = 19, Float8E5M2FNUZ = 20, Uint4 = 21, Int4 = 22,
    Undefined = 0,
};

// The name users see ("Float32", "Float64", "Bfloat16", ...).
const char* element_type_name(ElementType type);
// Numbers the table does not know become Undefined, so no lookup leaves the table.
ElementType element_type_from_number(int number);

struct ModelValueType;

struct TensorType {
    ElementType element;
    std::vector<int64_t> dimensions;              // as reported; -1 where a size is not fixed
    std::vector<std::string> dimension_symbols;   // one per dimension, empty when unnamed
};
struct SequenceType {
    std::shared_ptr<const ModelValueType> element;
};
struct MapType {
    ElementType key;
    ElementType value;
};
struct OptionalType {
    std::shared_ptr<const ModelValueType> contained;
};

struct ModelValueType {
    std::variant<TensorType, SequenceType, MapType, OptionalType> alternative;
};

// "Tensor { ty: Float32, shape: [-1, 3], dimension_symbols: SymbolicDimensions([\"batch\", \"\"]) }"
std::string type_text(const ModelValueType& type);

// Reads the runtime's type description, which it takes over and releases.
ModelValueType model_value_type(runtime::TypeInfo type_info);

}  // namespace mivela
