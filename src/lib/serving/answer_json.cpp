/*
 * Turns the outputs of a run into one JSON object, appending to a single string as it goes.
 * answer_json() takes a view of each output's tensor, refuses what JSON cannot carry, and builds
 * an ElementWriter for it. Either nested() or records() then walks the shape and calls that writer
 * with flat element numbers. The views borrow the outputs' memory, so the outputs must stay alive
 * until the text is done.
 */
#include "lib/serving/answer_json.h"

#include <charconv>

#include "lib/elements/small_float.h"
#include "lib/model_file/zipmap_drop.h"
#include "lib/outputs/output_arrays.h"
#include "lib/outputs/output_tensor.h"

namespace mivela {

namespace {

// Throws, so the text built so far is dropped with its string and a half-written answer is never
// returned.
[[noreturn]] void cannot_write(const std::string& name, const std::string& why) {
    throw Refusal(500, "mivela_data_conversion_error", "Output '" + name + "' cannot be written as JSON: " + why + ".");
}

// std::to_chars writes 8-bit integers as numbers, not characters: an int8_t of 65 gives 65. The
// longest 64-bit value takes 20 characters, so 32 are enough and the error code needs no check.
template <typename T>
void append_integer(std::string& json, T value) {
    char buffer[32];
    json.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// Writes element k of the tensor.
struct ElementWriter {
    const TensorView& tensor;
    NumberText kind;
    std::vector<std::string_view> texts;

    void operator()(std::string& json, std::size_t k) const {
        const void* data = tensor.data;
        switch (tensor.element) {
            case ElementType::Float32: append_number(json, static_cast<const float*>(data)[k], kind); break;
            case ElementType::Float64: append_number(json, static_cast<const double*>(data)[k], kind); break;
            // 16-bit floats are stored as raw bits in a uint16_t and must be widened first; read
            // as integers they would give wrong numbers.
            case ElementType::Float16: append_number(json, double_from_float16(static_cast<const uint16_t*>(data)[k]), kind); break;
            case ElementType::Bfloat16: append_number(json, double_from_bfloat16(static_cast<const uint16_t*>(data)[k]), kind); break;
            case ElementType::Int8: append_integer(json, static_cast<const int8_t*>(data)[k]); break;
            case ElementType::Int16: append_integer(json, static_cast<const int16_t*>(data)[k]); break;
            case ElementType::Int32: append_integer(json, static_cast<const int32_t*>(data)[k]); break;
            case ElementType::Int64: append_integer(json, static_cast<const int64_t*>(data)[k]); break;
            case ElementType::Uint8: append_integer(json, static_cast<const uint8_t*>(data)[k]); break;
            case ElementType::Uint16: append_integer(json, static_cast<const uint16_t*>(data)[k]); break;
            case ElementType::Uint32: append_integer(json, static_cast<const uint32_t*>(data)[k]); break;
            case ElementType::Uint64: append_integer(json, static_cast<const uint64_t*>(data)[k]); break;
            case ElementType::Bool: json += static_cast<const bool*>(data)[k] ? "true" : "false"; break;
            case ElementType::String: append_json_string(json, std::string(texts[k])); break;
            // Writes nothing, which would leave a gap between commas; answer_json() asks
            // writable() first so that this is not reached.
            default: break;
        }
    }
};

// Lists the types ElementWriter has no case for. The default is true, so a new element type
// without a case there has to be added here too.
bool writable(ElementType element) {
    switch (element) {
        case ElementType::Complex64: case ElementType::Complex128: case ElementType::Undefined:
        case ElementType::Float8E4M3FN: case ElementType::Float8E4M3FNUZ: case ElementType::Float8E5M2:
        case ElementType::Float8E5M2FNUZ: case ElementType::Uint4: case ElementType::Int4:
            return false;
        default: return true;
    }
}

// Row-major elements as nested arrays, the first dimension outermost; a rank-0 value as an
// array of one, as R's vector of one is written.
void nested(std::string& json, const std::vector<int64_t>& dims, std::size_t axis, std::size_t& k, const ElementWriter& write) {
    if (axis + 1 >= dims.size()) {
        json += '[';
        const int64_t count = dims.empty() ? 1 : dims[axis];
        for (int64_t i = 0; i < count; ++i) {
            if (i) json += ',';
            write(json, k++);
        }
        json += ']';
        return;
    }
    json += '[';
    for (int64_t i = 0; i < dims[axis]; ++i) {
        if (i) json += ',';
        nested(json, dims, axis + 1, k, write);
    }
    json += ']';
}

// A dropped ZipMap's probabilities: a record per row, a member per class in key order.
void records(std::string& json, const TensorView& tensor, const DroppedZipMap& zipped, const ElementWriter& write) {
    const ClassColumns& columns = zipped.columns;
    // A tensor with one dimension is read as a single row of classes.
    const std::size_t classes = tensor.dimensions.empty() ? 0 : static_cast<std::size_t>(tensor.dimensions.back());
    const std::size_t rows = tensor.dimensions.size() == 2 ? static_cast<std::size_t>(tensor.dimensions[0]) : 1;
    // The keys are escaped once, colon included, and reused for each row.
    std::vector<std::string> keys;
    for (const std::string& name : columns.names) {
        std::string key;
        append_json_string(key, name);
        keys.push_back(key + ':');
    }
    json += '[';
    for (std::size_t i = 0; i < rows; ++i) {
        if (i) json += ',';
        json += '{';
        for (std::size_t j = 0; j < columns.names.size(); ++j) {
            // Checked before the read: a source past the row's end would take a value from the
            // next row, or from beyond the tensor.
            if (columns.sources[j] >= classes) cannot_write(zipped.output_name, "a label without its column of probabilities");
            if (j) json += ',';
            json += keys[j];
            // The key order can differ from the column order. With 2 classes and sources {1, 0},
            // row 1 reads element 1 * 2 + 1 = 3 for the first key and 2 for the second.
            write(json, i * classes + columns.sources[j]);
        }
        json += '}';
    }
    json += ']';
}

}  // namespace

std::string answer_json(const std::vector<OutputValue>& outputs, const ServedModel& model) {
    std::string json = "{";
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        const OutputValue& output = outputs[o];
        // Paired by position, so model.outputs needs at least as many entries as `outputs`.
        const ServedOutput& served = model.outputs[o];
        if (o) json += ',';
        append_json_string(json, served.name);
        json += ':';
        if (!output.holds_value) cannot_write(served.name, "it holds no value");
        std::optional<TensorView> tensor = tensor_view(const_cast<runtime::ort::OrtValue*>(output.value.get()));
        if (!tensor || !writable(tensor->element)) cannot_write(served.name, "it is not a tensor of numbers, flags or text");
        // Made in place: the texts are views into its bytes, which a move of a short text would leave.
        const TensorTexts texts = tensor->element == ElementType::String ? tensor_texts(*tensor) : TensorTexts{};
        // The writer copies the views, not the bytes behind them, so `texts` must outlive it. For
        // other element types the list is empty and is not read.
        ElementWriter write{*tensor, served.kind, texts.texts};
        std::size_t k = 0;
        if (output.zipped != nullptr) {
            records(json, *tensor, *output.zipped, write);
        } else {
            nested(json, tensor->dimensions, 0, k, write);
        }
    }
    return json + '}';
}

}  // namespace mivela
