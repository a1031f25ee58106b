/*
 * Turns the values a run produced into one named R list. predicted_outputs goes through the
 * outputs in order; r_value_of picks the conversion by the kind of value and calls itself through
 * sequence_value for nested sequences. A tensor becomes a vector or array, a map a named vector, a
 * sequence of maps a matrix and another sequence a list. An output whose ZipMap was dropped holds
 * a plain tensor and goes to class_matrix instead. Elements are copied into R vectors before the
 * runtime value they were read from is released.
 */
#include "lib/output_values.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "binding/convert.h"
#include "binding/unwind.h"
#include "lib/class_matrix.h"
#include "lib/runtime_failure.h"
#include "lib/session_error.h"
#include "runtime/query.h"

namespace mivela {

namespace ort = runtime::ort;
namespace member = runtime::ort::member;
using runtime::query;

namespace {

SessionError conversion_failure(const std::string& name, const std::string& detail) {
    return SessionError(SessionErrorKind::DataConversion, "Output '" + name + "' " + detail);
}

// Values nested in a sequence or a map are handed out as new values of their own.
runtime::Value nested_value(ort::OrtValue* value, int index, ort::OrtAllocator* allocator) {
    return runtime::create<runtime::Value, member::GetValue>("value", value, index, allocator);
}

// Stands before each conversion here that reads a tensor's elements, so the code after it can use
// the view's data pointer directly.
TensorView readable_tensor(ort::OrtValue* value, const std::string& name) {
    std::optional<TensorView> view = tensor_view(value);
    if (!view) throw conversion_failure(name, "is in memory the CPU cannot read");
    return *view;
}

// A map's keys as texts, in key order (numbers by value, texts by their bytes), with the
// position of each in the map.
struct MapEntries {
    // These two own the runtime tensors. `values` only points into values_value, so the entries
    // must live as long as anything reads from that view.
    runtime::Value keys_value;
    runtime::Value values_value;
    std::vector<std::string> keys;
    // positions[j] is where the value of keys[j] sits in `values`, which stays in the map's own
    // order.
    std::vector<std::size_t> positions;
    TensorView values;
};

// Reads both halves of a map: index 0 is the tensor of keys, index 1 the tensor of values. Only
// positions are sorted, so the link from key to value survives. Integer keys 10, 2 give positions
// {1, 0} and texts "2", "10".
MapEntries read_map(ort::OrtValue* map, ort::OrtAllocator* allocator, const std::string& name) {
    runtime::Value keys_value = nested_value(map, 0, allocator);
    runtime::Value values_value = nested_value(map, 1, allocator);
    TensorView keys = readable_tensor(keys_value.get(), name);
    TensorView values = readable_tensor(values_value.get(), name);
    std::vector<std::size_t> positions(keys.count);
    std::iota(positions.begin(), positions.end(), std::size_t{0});
    std::vector<std::string> texts;
    if (keys.element == ElementType::String) {
        TensorTexts read = tensor_texts(keys);
        // Checked before sorting, so that the element named in the error is the one in the key
        // tensor.
        require_no_nul(read.texts, keys.dimensions, name);
        std::sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) { return read.texts[a] < read.texts[b]; });
        // Copies each text, because the views in `read` end with this block.
        for (std::size_t position : positions) texts.emplace_back(read.texts[position]);
    } else {
        std::vector<int64_t> numbers = tensor_integers(keys, name);
        // Compares numbers, not their texts, so that 2 comes before 10 and -1 before 0.
        std::sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) { return numbers[a] < numbers[b]; });
        for (std::size_t position : positions) texts.push_back(std::to_string(numbers[position]));
    }
    // place() looks up values by key position, so unequal counts could make it read past the
    // values.
    if (values.count != texts.size()) throw conversion_failure(name, "is a map with more keys than values");
    return MapEntries{std::move(keys_value), std::move(values_value), std::move(texts), std::move(positions), values};
}

// to[first + j * step] = from[positions[j]] for every j, for vectors of the same type.
void place(SEXP from, const std::vector<std::size_t>& positions, SEXP to, std::size_t first, std::size_t step) {
    // Writing is strided so that one function serves a plain vector (first 0, step 1) and a row of
    // a matrix in either layout. `to` must have room for first + (positions.size() - 1) * step + 1
    // elements, and `from` for the largest position. The type is taken from `to` alone, hence the
    // need for equal types.
    for (std::size_t j = 0; j < positions.size(); ++j) {
        auto target = static_cast<R_xlen_t>(first + j * step);
        auto source = static_cast<R_xlen_t>(positions[j]);
        switch (TYPEOF(to)) {
            case REALSXP: REAL(to)[target] = REAL(from)[source]; break;
            case INTSXP: INTEGER(to)[target] = INTEGER(from)[source]; break;
            case LGLSXP: LOGICAL(to)[target] = LOGICAL(from)[source]; break;
            case STRSXP: SET_STRING_ELT(to, target, STRING_ELT(from, source)); break;
            default: break;
        }
    }
}

binding::Protected allocated(SEXPTYPE type, std::size_t length) {
    return binding::Protected(binding::r_call([&] { return Rf_allocVector(type, static_cast<R_xlen_t>(length)); }));
}

// place() moves elements only. Without the class, integer64 values would show as the doubles that
// happen to share their bits.
void copy_class(SEXP from, SEXP to) {
    SEXP class_name = Rf_getAttrib(from, R_ClassSymbol);
    if (class_name != R_NilValue) binding::set_attribute(to, R_ClassSymbol, class_name);
}

std::string key_list(const std::vector<std::string>& keys) {
    std::string text;
    for (const std::string& key : keys) text += (text.empty() ? "" : ", ") + key;
    return text;
}

binding::Protected map_vector(ort::OrtValue* map, ort::OrtAllocator* allocator, const std::string& name,
                              const OutputOptions& options) {
    MapEntries entries = read_map(map, allocator, name);
    // Axis reversal is off here because positions index the values in the tensor's own order. Only
    // the integer64 choice is passed on.
    binding::Protected values = r_array_from(entries.values, name, {false, options.integer64});
    // A fresh vector, so any dims r_array_from set on the values do not come along; the result
    // carries just names and, where there is one, the class.
    binding::Protected named = allocated(TYPEOF(values.get()), entries.keys.size());
    binding::r_call([&] { place(values.get(), entries.positions, named.get(), 0, 1); });
    copy_class(values.get(), named.get());
    binding::Protected keys = binding::texts_result(entries.keys);
    binding::set_attribute(named.get(), R_NamesSymbol, keys.get());
    return named;
}

// One row per map, one column per key; every map must have the same keys.
binding::Protected map_rows(ort::OrtValue* sequence, std::size_t count, ort::OrtAllocator* allocator,
                            const std::string& name, const OutputOptions& options) {
    // Needs count > 0, which sequence_value ensures: the matrix is allocated on the first pass
    // through the loop and its dims are set after it.
    binding::Protected matrix;
    std::vector<std::string> columns;
    for (std::size_t row = 0; row < count; ++row) {
        runtime::Value map = nested_value(sequence, static_cast<int>(row), allocator);
        MapEntries entries = read_map(map.get(), allocator, name);
        binding::Protected values = r_array_from(entries.values, name, {false, options.integer64});
        if (row == 0) {
            // The first map settles the columns, the R type and the class for the whole matrix.
            columns = entries.keys;
            matrix = allocated(TYPEOF(values.get()), count * columns.size());
            copy_class(values.get(), matrix.get());
        } else if (entries.keys != columns) {
            throw conversion_failure(name, "is a sequence of maps with different keys: map " + std::to_string(row + 1) +
                                               " has " + key_list(entries.keys) + ", map 1 has " + key_list(columns));
        }
        // Like a tensor, the matrix is in R's order, or row-major for the storage layout.
        std::size_t first = options.reverse_axes ? row : row * columns.size();
        // For 3 maps of 2 keys, the second map (row 1) fills cells 1 and 4 in R's order (first 1,
        // step 3), and cells 2 and 3 in row-major order (first 2, step 1).
        std::size_t step = options.reverse_axes ? count : 1;
        binding::r_call([&] { place(values.get(), entries.positions, matrix.get(), first, step); });
    }
    // The dims are rows by columns in both layouts; only the order of the cells differs.
    binding::Protected dims = binding::integers_result({static_cast<int32_t>(count), static_cast<int32_t>(columns.size())});
    binding::set_attribute(matrix.get(), R_DimSymbol, dims.get());
    binding::Protected column_names = binding::texts_result(columns);
    // Rows have no names, so the first entry is NULL; R expects one entry for each dimension.
    binding::Protected dimnames = binding::list_result({binding::Protected(R_NilValue), column_names});
    binding::set_attribute(matrix.get(), R_DimNamesSymbol, dimnames.get());
    return matrix;
}

// Declared ahead because sequence_value and r_value_of call each other.
binding::Protected r_value_of(ort::OrtValue* value, ort::OrtAllocator* allocator, const std::string& name,
                              const OutputOptions& options);

// Without elements, only the sequence's type tells maps from tensors.
bool holds_maps(ort::OrtValue* sequence, std::size_t count, ort::OrtAllocator* allocator) {
    // The elements of an ONNX sequence share one type, so the first one speaks for all.
    if (count > 0) {
        runtime::Value first = nested_value(sequence, 0, allocator);
        return query<member::GetValueType, int>(first.get()) == ort::value_kind::map;
    }
    ModelValueType type = model_value_type(runtime::create<runtime::TypeInfo, member::GetTypeInfo>("type_info", sequence));
    // get_if gives null when the declared type is not a sequence, and the answer is then false.
    const auto* of = std::get_if<SequenceType>(&type.alternative);
    return of != nullptr && std::holds_alternative<MapType>(of->element->alternative);
}

binding::Protected sequence_value(ort::OrtValue* sequence, ort::OrtAllocator* allocator, const std::string& name,
                                  const OutputOptions& options) {
    auto count = query<member::GetValueCount, std::size_t>(sequence);
    bool of_maps = holds_maps(sequence, count, allocator);
    if (of_maps) {
        if (count > 0) return map_rows(sequence, count, allocator, name, options);
        // With no map there are no keys to name columns by, so the result is a 0 x 0 double
        // matrix. class_matrix returns the same for a tensor without rows, which keeps both ways
        // to the matrix alike.
        binding::Protected empty = allocated(REALSXP, 0);
        binding::Protected dims = binding::integers_result({0, 0});
        binding::set_attribute(empty.get(), R_DimSymbol, dims.get());
        return empty;
    }
    std::vector<binding::Protected> elements;
    elements.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        runtime::Value element = nested_value(sequence, static_cast<int>(i), allocator);
        // The options go on unchanged, so tensors inside a sequence follow the same layout and
        // integer64 choice as a top-level output. The nested value is released at the end of each
        // pass, after its contents were copied.
        elements.push_back(r_value_of(element.get(), allocator, name, options));
    }
    return binding::list_result(elements);
}

binding::Protected r_value_of(ort::OrtValue* value, ort::OrtAllocator* allocator, const std::string& name,
                              const OutputOptions& options) {
    // The kind is asked of the value itself rather than of the model's declared outputs, so nested
    // values need no type passed down.
    switch (query<member::GetValueType, int>(value)) {
        case ort::value_kind::tensor: return r_array_from(readable_tensor(value, name), name, options);
        case ort::value_kind::sequence: return sequence_value(value, allocator, name, options);
        case ort::value_kind::map: return map_vector(value, allocator, name, options);
        default: throw conversion_failure(name, "is a kind of value mivela cannot return");
    }
}

}  // namespace

// `values` and `names` grow in step, one entry for each output, because they are paired by
// position in the final list.
binding::Protected predicted_outputs(const std::vector<OutputValue>& outputs, ort::OrtAllocator* allocator,
                                     const OutputOptions& options) {
    std::vector<binding::Protected> values;
    std::vector<std::string> names;
    values.reserve(outputs.size());
    for (const OutputValue& output : outputs) {
        names.push_back(output.name);
        // Asking the runtime anything about an optional holding nothing crashes it.
        if (!output.holds_value) {
            // NULL keeps the output's place in the list; leaving it out would shift later values
            // against their names.
            values.emplace_back(R_NilValue);
            continue;
        }
        // Wraps the whole conversion of one output, so that a runtime failure deep inside a nested
        // value is still reported with that output's name.
        values.push_back(rewording_runtime_failures(as_internal_fault("Failed to read output '" + output.name + "': "), [&] {
            // The value is then the tensor the dropped ZipMap used to read, not a sequence of
            // maps.
            if (output.zipped != nullptr) {
                return class_matrix(readable_tensor(output.value.get(), output.name), output.zipped->columns, output.name,
                                    options.reverse_axes);
            }
            return r_value_of(output.value.get(), allocator, output.name, options);
        }));
    }
    return binding::named_list_result(values, names);
}

}  // namespace mivela
