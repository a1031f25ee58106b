/*
 * Turns the outputs of a run into one named R list, choosing for each output by what the runtime
 * says it holds. Tensors are converted directly, maps become named vectors, sequences of maps
 * become matrices, and other sequences are converted element by element through the same dispatch.
 * Map keys are sorted once into a list of positions, and values are then placed through those
 * positions. Nested values are owned only while they are read, so their contents must reach R
 * memory before the owner goes out of scope.
 */
#include "lib/outputs/output_values.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "binding/r_access/unwind.h"
#include "binding/r_values/convert.h"
#include "lib/elements/shape.h"
#include "lib/errors/runtime_failure.h"
#include "lib/errors/session_error.h"
#include "lib/model_file/zipmap_drop.h"
#include "runtime/status.h"

namespace mivela {

namespace ort = runtime::ort;
namespace member = runtime::ort::member;
using runtime::query;

namespace {

SessionError conversion_failure(const std::string& name, const std::string& detail) {
    return SessionError(SessionErrorKind::DataConversion, "Output '" + name + "' " + detail);
}

// Reported as an Inference error, not a DataConversion one, so that it reads like a failure of the
// run itself.
SessionError zipmap_refused(const std::string& name, const std::string& detail) {
    return SessionError(SessionErrorKind::Inference, "Inference execution failed: the ZipMap of output '" + name + "' " + detail);
}

// The probability tensor of a dropped ZipMap (zipmap_session.h) as the R value its sequence of
// maps would have given: a double matrix with one row per row of the tensor ([rows, classes],
// or [classes] for one row) and one column per class in key order, named by the labels; 0 x 0
// without rows. In R's order, or row-major with `reverse_axes` false. Throws SessionError
// (Inference) for a tensor the ZipMap would have refused, naming output `name`.
binding::Protected class_matrix(const TensorView& tensor, const ClassColumns& columns, const std::string& name,
                                bool reverse_axes) {
    const std::vector<int64_t>& dims = tensor.dimensions;
    // The element type has to be settled here, because the elements are read through a float
    // pointer further down.
    if (tensor.element != ElementType::Float32 || dims.empty() || dims.size() > 2) {
        throw zipmap_refused(name, "takes a float tensor of one or two dimensions, not " + dimensions_text(dims));
    }
    const std::size_t classes = columns.names.size();
    // The last dimension is the column count for both accepted ranks. It must equal the number of
    // labels because `classes` is also the stride from one row to the next when reading.
    if (static_cast<uint64_t>(dims.back()) != classes) {
        throw zipmap_refused(name, "has " + std::to_string(classes) + " class labels for " + std::to_string(dims.back()) + " columns");
    }
    // A tensor of shape [3] is one row of three classes, while [5, 3] has five rows.
    const std::size_t rows = dims.size() == 2 ? static_cast<std::size_t>(dims.front()) : 1;
    // A tensor without rows has no element pointer, so it is answered before `data` is used. The
    // result carries a dim of 0 x 0 but no dimnames.
    if (rows == 0) {
        binding::Protected empty(binding::r_call([] { return Rf_allocVector(REALSXP, 0); }));
        binding::Protected zero = binding::integers_result({0, 0});
        binding::set_attribute(empty.get(), R_DimSymbol, zero.get());
        return empty;
    }
    binding::Protected matrix(binding::r_call([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(rows * classes)); }));
    double* out = REAL(matrix.get());
    const auto* in = static_cast<const float*>(tensor.data);
    for (std::size_t j = 0; j < classes; ++j) {
        // `sources[j]` is the tensor column that holds class j. With three classes and sources[0]
        // = 2, the value of class 0 in row 1 is in[2 + 1 * 3], that is in[5].
        const float* column = in + columns.sources[j];
        if (reverse_axes) {
            // R stores columns one after another, so with 2 rows class 1 starts at out[2] and its
            // rows are adjacent.
            double* target = out + j * rows;
            for (std::size_t row = 0; row < rows; ++row) target[row] = column[row * classes];
        } else {
            // Here the classes of a row are adjacent instead: with three classes, row 1 of class 0
            // lands at out[3]. The dim set below is the same for both layouts.
            for (std::size_t row = 0; row < rows; ++row) out[row * classes + j] = column[row * classes];
        }
    }
    binding::Protected dim = binding::integers_result({static_cast<int32_t>(rows), static_cast<int32_t>(classes)});
    // The dim has to be in place before the dimnames, since R accepts dimnames only on an array
    // and checks their lengths against it.
    binding::set_attribute(matrix.get(), R_DimSymbol, dim.get());
    binding::Protected names = binding::texts_result(columns.names);
    // Rows have no names, so the first element of the dimnames is NULL.
    binding::Protected dimnames = binding::list_result({binding::Protected(R_NilValue), names});
    binding::set_attribute(matrix.get(), R_DimNamesSymbol, dimnames.get());
    return matrix;
}

// Values nested in a sequence or a map are handed out as new values of their own.
runtime::Value nested_value(ort::OrtValue* value, int index, ort::OrtAllocator* allocator) {
    return runtime::create<runtime::Value, member::GetValue>("value", value, index, allocator);
}

// Turns the empty view of unreadable memory into an error, so callers can use the result without
// testing it. The view still borrows from `value`.
TensorView readable_tensor(ort::OrtValue* value, const std::string& name) {
    std::optional<TensorView> view = tensor_view(value);
    if (!view) throw conversion_failure(name, "is in memory the CPU cannot read");
    return *view;
}

// A map's keys as read, and as texts in key order (numbers by value, texts by their bytes) with
// the position of each in the map.
struct MapKeys {
    std::vector<int64_t> numbers;      // integer keys as read
    std::vector<std::string> read;     // text keys as read
    std::vector<std::string> keys;     // in key order
    // keys[j] was read at positions[j]: a map with keys 3, 1, 2 gives the keys "1", "2", "3" and
    // the positions 1, 2, 0.
    std::vector<std::size_t> positions;
};

// Sorts positions rather than the keys themselves, so the order as read survives for same_keys and
// the values can be fetched through the same positions.
MapKeys key_order(const TensorView& keys, const std::string& name) {
    MapKeys order;
    order.positions.resize(keys.count);
    std::iota(order.positions.begin(), order.positions.end(), std::size_t{0});
    if (keys.element == ElementType::String) {
        TensorTexts read = tensor_texts(keys);
        // The keys end up as R names, so a text that R cannot hold is refused before any sorting.
        require_no_nul(read.texts, keys.dimensions, name);
        // The texts are views into `read`, which ends with this block, so they are copied into
        // strings that the result owns.
        order.read.assign(read.texts.begin(), read.texts.end());
        std::sort(order.positions.begin(), order.positions.end(), [&](std::size_t a, std::size_t b) { return order.read[a] < order.read[b]; });
        for (std::size_t position : order.positions) order.keys.push_back(order.read[position]);
    } else {
        order.numbers = tensor_integers(keys, name);
        // Compares numbers, not their texts: 9 comes before 10 here, while "10" would sort before
        // "9".
        std::sort(order.positions.begin(), order.positions.end(), [&](std::size_t a, std::size_t b) { return order.numbers[a] < order.numbers[b]; });
        for (std::size_t position : order.positions) order.keys.push_back(std::to_string(order.numbers[position]));
    }
    return order;
}

// Whether a map's keys are those of `order`, in the same order: the maps of a classifier's
// probabilities all are, and their keys need not be sorted again.
bool same_keys(const TensorView& keys, const MapKeys& order, const std::string& name) {
    // Equal counts are also what lets the std::equal call below go without an end for its second
    // range.
    if (keys.count != order.positions.size()) return false;
    // Compared in the order read, not sorted, because the stored positions fit only a map laid out
    // exactly alike.
    if (keys.element != ElementType::String) return tensor_integers(keys, name) == order.numbers;
    // No stored texts means the reference map had integer keys. Leaving here keeps the comparison
    // below from running past an empty vector.
    if (order.read.empty() && keys.count > 0) return false;
    TensorTexts read = tensor_texts(keys);
    return std::equal(read.texts.begin(), read.texts.end(), order.read.begin());
}

// One map's tensors of keys and of values, held while it is read.
struct MapTensors {
    runtime::Value keys_value;
    runtime::Value values_value;
    TensorView keys;
    TensorView values;
};

// The runtime gives a map as two nested tensors, index 0 for the keys and index 1 for the values.
// The views point into those tensors, so their owners are returned along with them.
MapTensors map_tensors(ort::OrtValue* map, ort::OrtAllocator* allocator, const std::string& name) {
    runtime::Value keys_value = nested_value(map, 0, allocator);
    runtime::Value values_value = nested_value(map, 1, allocator);
    TensorView keys = readable_tensor(keys_value.get(), name);
    TensorView values = readable_tensor(values_value.get(), name);
    return MapTensors{std::move(keys_value), std::move(values_value), keys, values};
}

// Positions run up to the number of keys and are used to index the values, so a shorter values
// tensor would be read past its end.
void require_values(const MapTensors& map, const std::string& name) {
    if (map.values.count != map.keys.count) throw conversion_failure(name, "is a map with more keys than values");
}

// to[first + j * step] = from[positions[j]] for every j, for vectors of the same type.
void place(SEXP from, const std::vector<std::size_t>& positions, SEXP to, std::size_t first, std::size_t step) {
    for (std::size_t j = 0; j < positions.size(); ++j) {
        auto target = static_cast<R_xlen_t>(first + j * step);
        auto source = static_cast<R_xlen_t>(positions[j]);
        // The type of `to` picks the accessor for both vectors, hence the need for equal types.
        // Strings go through SET_STRING_ELT because R's garbage collector must be told of the new
        // reference.
        switch (TYPEOF(to)) {
            case REALSXP: REAL(to)[target] = REAL(from)[source]; break;
            case INTSXP: INTEGER(to)[target] = INTEGER(from)[source]; break;
            case LGLSXP: LOGICAL(to)[target] = LOGICAL(from)[source]; break;
            case STRSXP: SET_STRING_ELT(to, target, STRING_ELT(from, source)); break;
            default: break;
        }
    }
}

// Rf_allocVector leaves numeric memory uninitialised, so the caller has to fill every slot. The
// call goes through r_call because R reports a failed allocation by a jump that C++ frames must
// not be crossed by.
binding::Protected allocated(SEXPTYPE type, std::size_t length) {
    return binding::Protected(binding::r_call([&] { return Rf_allocVector(type, static_cast<R_xlen_t>(length)); }));
}

// An integer64 vector is a double vector whose bits are integers, and only its class says so. A
// copy that lost the class would show meaningless doubles.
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
    MapTensors tensors = map_tensors(map, allocator, name);
    MapKeys order = key_order(tensors.keys, name);
    require_values(tensors, name);
    // Passing false keeps the values in the order the map stores them, which is the order that the
    // positions refer to.
    binding::Protected values = r_array_from(tensors.values, name, {false, options.integer64});
    binding::Protected named = allocated(TYPEOF(values.get()), order.keys.size());
    // Start 0 and step 1 fill the vector without gaps: keys b, a with values 20, 10 have the
    // positions 1, 0 and come out as 10, 20.
    binding::r_call([&] { place(values.get(), order.positions, named.get(), 0, 1); });
    copy_class(values.get(), named.get());
    binding::Protected keys = binding::texts_result(order.keys);
    binding::set_attribute(named.get(), R_NamesSymbol, keys.get());
    return named;
}

// Float values straight into a double matrix, at to[first + j * step] from values[positions[j]].
bool placed_floats(const TensorView& values, const std::vector<std::size_t>& positions, SEXP to, std::size_t first,
                   std::size_t step) {
    // A class on the target means that its doubles hold integer64 bits, so plain numbers must not
    // be written there. On false nothing has been written, and the caller converts through
    // r_array_from instead.
    if (TYPEOF(to) != REALSXP || Rf_getAttrib(to, R_ClassSymbol) != R_NilValue) return false;
    double* out = REAL(to) + first;
    if (values.element == ElementType::Float32) {
        const auto* in = static_cast<const float*>(values.data);
        for (std::size_t j = 0; j < positions.size(); ++j) out[j * step] = in[positions[j]];
        return true;
    }
    // Other element types need the checks and conversions of r_array_from, so only the two
    // floating-point types are copied directly.
    if (values.element == ElementType::Float64) {
        const auto* in = static_cast<const double*>(values.data);
        for (std::size_t j = 0; j < positions.size(); ++j) out[j * step] = in[positions[j]];
        return true;
    }
    return false;
}

// One row per map, one column per key; every map must have the same keys. The keys of the first
// map are sorted once, and every later map with the same keys takes their order.
binding::Protected map_rows(ort::OrtValue* sequence, std::size_t count, ort::OrtAllocator* allocator,
                            const std::string& name, const OutputOptions& options) {
    // Allocated only once the first map has been converted, because that decides the matrix's type
    // and class.
    binding::Protected matrix;
    MapKeys columns;
    for (std::size_t row = 0; row < count; ++row) {
        runtime::Value map = nested_value(sequence, static_cast<int>(row), allocator);
        MapTensors tensors = map_tensors(map.get(), allocator, name);
        // Checked before both ways of placing values, since each indexes the values by key
        // position.
        require_values(tensors, name);
        if (row == 0) {
            columns = key_order(tensors.keys, name);
        } else if (!same_keys(tensors.keys, columns, name)) {
            MapKeys keys = key_order(tensors.keys, name);
            // A different order as read is fine as long as the sorted keys agree, so only a real
            // difference in keys is an error.
            if (keys.keys != columns.keys) {
                throw conversion_failure(name, "is a sequence of maps with different keys: map " + std::to_string(row + 1) +
                                                   " has " + key_list(keys.keys) + ", map 1 has " + key_list(columns.keys));
            }
            // This map's layout becomes the new reference, so following maps laid out the same way
            // skip the sort.
            columns.positions = keys.positions;  // the same keys in another order
            columns.read = std::move(keys.read);
            columns.numbers = std::move(keys.numbers);
        }
        // Like a tensor, the matrix is in R's order, or row-major for the storage layout.
        std::size_t first = options.reverse_axes ? row : row * columns.keys.size();
        // For row 1 of 2 maps with 3 keys, R's order starts at 1 with step 2 and fills slots 1, 3
        // and 5; row-major starts at 3 with step 1 and fills 3, 4 and 5.
        std::size_t step = options.reverse_axes ? count : 1;
        // The first row cannot take this shortcut because the matrix does not exist yet, and an
        // empty values tensor has no data pointer to read from.
        if (row > 0 && tensors.values.count > 0 && placed_floats(tensors.values, columns.positions, matrix.get(), first, step)) continue;
        binding::Protected values = r_array_from(tensors.values, name, {false, options.integer64});
        if (row == 0) {
            // Sized for all maps at once from the first map's keys; this holds because later maps
            // must have the same ones.
            matrix = allocated(TYPEOF(values.get()), count * columns.keys.size());
            copy_class(values.get(), matrix.get());
        }
        binding::r_call([&] { place(values.get(), columns.positions, matrix.get(), first, step); });
    }
    binding::Protected dims = binding::integers_result({static_cast<int32_t>(count), static_cast<int32_t>(columns.keys.size())});
    binding::set_attribute(matrix.get(), R_DimSymbol, dims.get());
    binding::Protected column_names = binding::texts_result(columns.keys);
    binding::Protected dimnames = binding::list_result({binding::Protected(R_NilValue), column_names});
    binding::set_attribute(matrix.get(), R_DimNamesSymbol, dimnames.get());
    return matrix;
}

// Declared ahead because sequences and this dispatch call each other, which is how nested
// sequences are converted.
binding::Protected r_value_of(ort::OrtValue* value, ort::OrtAllocator* allocator, const std::string& name,
                              const OutputOptions& options);

// Without elements, only the sequence's type tells maps from tensors.
bool holds_maps(ort::OrtValue* sequence, std::size_t count, ort::OrtAllocator* allocator) {
    if (count > 0) {
        runtime::Value first = nested_value(sequence, 0, allocator);
        // The first element decides for the whole sequence.
        return query<member::GetValueType, int>(first.get()) == ort::value_kind::map;
    }
    ModelValueType type = model_value_type(runtime::create<runtime::TypeInfo, member::GetTypeInfo>("type_info", sequence));
    const auto* of = std::get_if<SequenceType>(&type.alternative);
    return of != nullptr && std::holds_alternative<MapType>(of->element->alternative);
}

binding::Protected sequence_value(ort::OrtValue* sequence, ort::OrtAllocator* allocator, const std::string& name,
                                  const OutputOptions& options) {
    auto count = query<member::GetValueCount, std::size_t>(sequence);
    bool of_maps = holds_maps(sequence, count, allocator);
    if (of_maps) {
        // map_rows needs at least one map to learn the columns and the type, so an empty sequence
        // gets a 0 x 0 double matrix here.
        if (count > 0) return map_rows(sequence, count, allocator, name, options);
        binding::Protected empty = allocated(REALSXP, 0);
        binding::Protected dims = binding::integers_result({0, 0});
        binding::set_attribute(empty.get(), R_DimSymbol, dims.get());
        return empty;
    }
    std::vector<binding::Protected> elements;
    elements.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        runtime::Value element = nested_value(sequence, static_cast<int>(i), allocator);
        // The nested value is released at the end of each turn, while its R copy stays protected
        // in `elements` until the list is built.
        elements.push_back(r_value_of(element.get(), allocator, name, options));
    }
    return binding::list_result(elements);
}

binding::Protected r_value_of(ort::OrtValue* value, ort::OrtAllocator* allocator, const std::string& name,
                              const OutputOptions& options) {
    switch (query<member::GetValueType, int>(value)) {
        case ort::value_kind::tensor: return r_array_from(readable_tensor(value, name), name, options);
        case ort::value_kind::sequence: return sequence_value(value, allocator, name, options);
        case ort::value_kind::map: return map_vector(value, allocator, name, options);
        default: throw conversion_failure(name, "is a kind of value mivela cannot return");
    }
}

}  // namespace

binding::Protected predicted_outputs(const std::vector<OutputValue>& outputs, ort::OrtAllocator* allocator,
                                     const OutputOptions& options) {
    std::vector<binding::Protected> values;
    std::vector<std::string> names;
    values.reserve(outputs.size());
    for (const OutputValue& output : outputs) {
        // Added before the empty case is handled, so names and values stay aligned even when the
        // value is NULL.
        names.push_back(output.name);
        // Asking the runtime anything about an optional holding nothing crashes it.
        if (!output.holds_value) {
            values.emplace_back(R_NilValue);
            continue;
        }
        // Wraps the whole conversion, so a runtime failure at any depth of nesting is reported
        // with the name of the output.
        values.push_back(rewording_runtime_failures(as_internal_fault("Failed to read output '" + output.name + "': "), [&] {
            // With its ZipMap dropped the output is a plain tensor, and the recorded columns are
            // what turn it back into a labelled matrix.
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
