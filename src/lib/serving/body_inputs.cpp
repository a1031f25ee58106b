/*
 * Turns the JSON body of a request into the input tensors of a served model, or refuses it with a
 * message for the sender. body_inputs() checks the raw bytes, parses them, and has records() or
 * columns() bring either layout into the same list of Fields, one value per row. It then matches
 * the fields to the model's inputs, and type_check() has to pass before tensor_of() converts the
 * values, because the conversions rely on it. Fields hold simdjson elements that point into the
 * parser's document, so the parser must not parse again until the tensors are built.
 */
#ifdef MIVELA_NATIVE_SERVER

#include "lib/serving/body_inputs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "lib/elements/small_float.h"
#include "lib/inputs/input_tensors.h"
#include "lib/serving/body_facts.h"

namespace mivela {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Counted in brackets by body_facts(): [{"x": [1, 2]}] is 3 deep.
constexpr int32_t max_depth = 32;

// Puts a backslash before quotes and backslashes, so that a name from the body cannot end its own
// quotes in a message: it's becomes 'it\'s'.
std::string quote_name(const std::string& name) {
    std::string text = "'";
    for (char c : name) {
        if (c == '\'' || c == '\\') text += '\\';
        text += c;
    }
    return text + "'";
}

std::string name_list(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + quote_name(name);
    return text;
}

// The shared answer for a body of the wrong shape: a root that is a scalar or empty, a first
// record that is no object or has no fields, or a field with an empty name.
[[noreturn]] void form_refusal() {
    throw input_refusal("The body must hold rows as JSON records ([{\"field\": value, ...}, ...]) or columns ({\"field\": [values], ...}).");
}

// Exactly max_rows rows still pass. Both layouts call this before they collect values, so an
// oversized body is turned away early.
void row_limit(std::size_t rows, int64_t max_rows) {
    if (static_cast<int64_t>(rows) > max_rows) {
        throw Refusal(413, "mivela_too_many_rows_error",
                      "The body has " + std::to_string(rows) + " rows; this API scores at most " + std::to_string(max_rows) +
                          " per request.");
    }
}

// A null counts as a scalar here; what it becomes is decided per element type later.
bool is_scalar(const element& value) {
    element_type type = value.type();
    return type != element_type::ARRAY && type != element_type::OBJECT;
}

// One field: a value per row, each a scalar, or an array of `width` scalars (then a matrix).
struct Field {
    std::string name;
    std::vector<element> values;
    // Stays 0 for scalars, to tell them from arrays of one value; code that counts columns uses
    // max(width, 1).
    std::size_t width = 0;  // 0: scalars
};

// A field's values as api_column() takes them: scalars, or arrays of scalars of one length.
Field column(std::string name, std::vector<element> values) {
    Field field{std::move(name), std::move(values), 0};
    bool arrays = false;
    bool scalars = false;
    std::size_t width = 0;
    bool same = true;
    for (const element& value : field.values) {
        if (value.type() == element_type::OBJECT) {
            throw input_refusal("Field " + quote_name(field.name) + " must hold a value, or an array of values of the same length, in every row.");
        }
        if (value.type() != element_type::ARRAY) {
            scalars = true;
            continue;
        }
        simdjson::dom::array array = value.get_array();
        std::size_t size = array.size();
        // The first array only sets the width; from the second on, a different size marks the
        // field as uneven.
        if (arrays && size != width) same = false;
        width = size;
        arrays = true;
        for (element part : array) {
            if (!is_scalar(part)) same = false;
        }
    }
    if (field.values.empty() || (arrays && (scalars || !same || width == 0))) {
        throw input_refusal("Field " + quote_name(field.name) + " must hold a value, or an array of values of the same length, in every row.");
    }
    field.width = arrays ? width : 0;
    return field;
}

// Turns rows into columns. The first record fixes the names and their order, so {"a": 1, "b": 2}
// followed by {"b": 4, "a": 3} gives a = [1, 3] and b = [2, 4].
std::vector<Field> records(simdjson::dom::array rows, int64_t max_rows) {
    row_limit(rows.size(), max_rows);
    std::vector<std::string> names;
    element first = rows.at(0);
    if (first.type() != element_type::OBJECT) form_refusal();
    for (auto member : first.get_object()) names.emplace_back(member.key);
    if (names.empty() || std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.empty(); })) form_refusal();
    std::vector<std::vector<element>> values(names.size());
    std::size_t i = 0;
    for (element row : rows) {
        ++i;
        std::vector<std::string> keys;
        // A row that is no object leaves `keys` empty. As `names` is not empty, the comparison
        // below refuses it, and get_object() further down only meets objects.
        if (row.type() == element_type::OBJECT) {
            for (auto member : row.get_object()) keys.emplace_back(member.key);
        }
        // Sorted copies allow the same fields in another order while still catching a missing,
        // extra or repeated one.
        std::vector<std::string> sorted_keys = keys;
        std::vector<std::string> sorted_names = names;
        std::sort(sorted_keys.begin(), sorted_keys.end());
        std::sort(sorted_names.begin(), sorted_names.end());
        if (keys != names && (keys.size() != names.size() || sorted_keys != sorted_names)) {
            throw input_refusal("Record " + std::to_string(i) + " has the fields " + (keys.empty() ? "none" : name_list(keys)) +
                                "; the first has " + name_list(names) + ".");
        }
        simdjson::dom::object object = row.get_object();
        // Looked up by name, not position, since this record may order its fields differently.
        for (std::size_t j = 0; j < names.size(); ++j) values[j].push_back(object.at_key(names[j]).value());
    }
    std::vector<Field> fields;
    for (std::size_t j = 0; j < names.size(); ++j) fields.push_back(column(names[j], std::move(values[j])));
    return fields;
}

// Reads an object either as columns, when at least one member is an array, or as a single record.
// {"x": [1, 2], "y": [3, 4]} is two rows and {"x": 1, "y": 3} is one. Fields of unequal length are
// not caught here but by the row comparison in body_inputs().
std::vector<Field> columns(simdjson::dom::object object, int64_t max_rows) {
    bool any_array = false;
    std::size_t longest = 0;
    for (auto member : object) {
        if (member.key.empty()) form_refusal();
        if (member.value.type() == element_type::ARRAY) {
            any_array = true;
            longest = std::max(longest, member.value.get_array().size());
        } else {
            longest = std::max<std::size_t>(longest, member.value.type() == element_type::OBJECT ? member.value.get_object().size() : 1);
        }
    }
    // An object of single values is one record.
    if (!any_array) longest = 1;
    row_limit(longest, max_rows);
    std::vector<Field> fields;
    for (auto member : object) {
        std::string name(member.key);
        std::vector<element> values;
        if (!any_array) {
            values.push_back(member.value);
        } else if (member.value.type() == element_type::ARRAY) {
            for (element value : member.value.get_array()) values.push_back(value);
        } else if (member.value.type() == element_type::OBJECT) {
            throw input_refusal("Field " + quote_name(name) + " must hold an array of values, one per row.");
        } else {
            // A single value beside arrays is not repeated for each row: it is a column of one,
            // which fits only when the arrays have one element too.
            values.push_back(member.value);
        }
        fields.push_back(column(std::move(name), std::move(values)));
    }
    return fields;
}

// Every value of the fields, row by row within each field.
template <typename Visit>
void each_value(const Field& field, const Visit& visit) {
    for (const element& value : field.values) {
        if (field.width == 0) {
            visit(value);
        } else {
            for (element part : value.get_array()) visit(part);
        }
    }
}

// Text for a number or a number for text, refused with the field's name, as api_type_check().
void type_check(const ServedInput& input, const Field& field) {
    const bool wants_text = input.element == ElementType::String;
    bool text = false;
    bool numbers = false;
    each_value(field, [&](const element& value) {
        element_type type = value.type();
        if (type == element_type::STRING) text = true;
        else if (type != element_type::NULL_VALUE) numbers = true;
    });
    const bool ok = wants_text ? !numbers : !text;
    if (!ok) {
        throw input_refusal("Field " + quote_name(field.name) + " must hold " + (wants_text ? "text" : "numbers") + " for input " +
                            quote_name(input.name) + " (" + element_type_name(input.element) + "); it holds " +
                            (text ? "text" : "numbers") + ".");
    }
}

// Used for whole-number inputs only; float inputs take such an integer through as_double().
const std::string beyond_int64 = "The request body holds an integer beyond 9223372036854775807, the largest R can hold.";

// A null becomes NaN and a flag 1 or 0. Strings never get here, since type_check() refuses them
// for inputs that are not text, so the default case is a JSON number with a fraction or exponent.
double as_double(const element& value) {
    switch (value.type()) {
        case element_type::NULL_VALUE: return std::numeric_limits<double>::quiet_NaN();
        case element_type::BOOL: return bool(value) ? 1 : 0;
        case element_type::INT64: return static_cast<double>(int64_t(value));
        case element_type::UINT64: return static_cast<double>(uint64_t(value));
        default: return double(value);
    }
}

// Takes an integer, a flag or a number without a fraction, provided it lies within low and high:
// for an Int8 input 3, true and 3.0 pass, while 3.5 and 200 do not.
int64_t as_whole(const element& value, const Field& field, const ServedInput& input, double low, double high) {
    if (value.type() == element_type::INT64) {
        int64_t whole = int64_t(value);
        if (whole >= low && whole <= high) return whole;
    } else if (value.type() == element_type::UINT64) {
        // simdjson reports UINT64 only for integers too large for int64_t, so the type alone
        // decides.
        throw input_refusal(beyond_int64);
    } else {
        double number = as_double(value);
        // A null arrives as NaN, which equals nothing, itself included, and so falls through to
        // the refusal.
        if (number == std::trunc(number) && number >= low && number <= high) return static_cast<int64_t>(number);
    }
    throw input_refusal("Field " + quote_name(field.name) + " must hold whole numbers that input " + quote_name(input.name) + " (" +
                        element_type_name(input.element) + ") can hold, and no nulls.");
}

// The values of `fields`, column j of the tensor the j-th field (or the field's own columns).
template <typename T, typename Convert>
TensorData filled(const ServedInput& input, const std::vector<const Field*>& fields, std::vector<int64_t> dims,
                  const Convert& convert) {
    std::size_t rows = static_cast<std::size_t>(dims[0]);
    std::size_t count = 1;
    for (int64_t d : dims) count *= static_cast<std::size_t>(d);
    TensorData data{input.element, std::move(dims), TensorBuffer::allocate(count * sizeof(T))};
    T* out = static_cast<T*>(data.buffer.data());
    const std::size_t stride = count / std::max<std::size_t>(rows, 1);
    std::size_t column = 0;
    for (const Field* field : fields) {
        const std::size_t width = std::max<std::size_t>(field->width, 1);
        std::size_t k = 0;
        each_value(*field, [&](const element& value) {
            // k counts values within one field, so k / width is the row and k % width the column
            // inside the field. With 2 rows, a field of width 2 and then a scalar field, the
            // stride is 3: the first field's k = 3 lands at 1 * 3 + 0 + 1 = 4, the second's k = 1
            // at 1 * 3 + 2 + 0 = 5.
            out[(k / width) * stride + column + k % width] = convert(value, *field);
            ++k;
        });
        column += width;
    }
    return data;
}

// The dims the model declares, refused as predict() refuses them (R/newdata.R's dims_stop()).
void require_dims(const ServedInput& input, const std::vector<int64_t>& dims, bool vector) {
    // predict() scores a fixed batch batch by batch; the native server scores one run a request.
    if (!input.dims.empty() && input.dims[0] >= 0 && dims[0] != input.dims[0]) {
        const std::string batch = std::to_string(input.dims[0]);
        throw input_refusal("Input " + quote_name(input.name) + " takes batches of " + batch + " rows; the body has " +
                            std::to_string(dims[0]) + ". This API (engine = \"native\") scores one batch per request: send " +
                            batch + " rows.");
    }
    bool fits = dims.size() == input.dims.size();
    // A negative declared size takes any size: [-1, 4] accepts [10, 4] but not [10, 3], nor [10],
    // whose rank differs.
    for (std::size_t i = 0; fits && i < dims.size(); ++i) fits = input.dims[i] < 0 || input.dims[i] == dims[i];
    if (fits) return;
    std::string given;
    if (vector) {
        given = "a vector of length " + std::to_string(dims[0]);
    } else {
        given = "an array with dims [";
        for (std::size_t i = 0; i < dims.size(); ++i) given += (i ? ", " : "") + std::to_string(dims[i]);
        given += "]";
    }
    // tensor_of() has already made a column of a vector meant for an input [batch, 1], so the hint
    // is for the other inputs of two dimensions.
    const char* hint = vector && input.dims.size() == 2 ? " For one observation, give a one-row matrix: matrix(x, nrow = 1)." : "";
    throw input_refusal("Input " + quote_name(input.name) + " is " + input.shown + "; newdata gives " + given +
                        ". Element [i, j, ...] of an R array is element [i, j, ...] of the tensor: observations go in rows." + hint);
}

// Builds one input's tensor from one or more fields set side by side. It expects fields of equal
// row count that have passed type_check(), and checks the shape before it allocates anything.
InputValue tensor_of(const ServedInput& input, const std::vector<const Field*>& fields, runtime::ort::OrtAllocator* allocator) {
    const std::size_t rows = fields.front()->values.size();
    std::size_t width = 0;
    for (const Field* field : fields) width += std::max<std::size_t>(field->width, 1);
    // One column of single values is a vector, which goes to an input [batch, 1] as a column.
    const bool vector = fields.size() == 1 && fields.front()->width == 0;
    std::vector<int64_t> dims{static_cast<int64_t>(rows)};
    // Five scalars for an input [batch, 1] give dims [5, 1]; for an input [batch] they stay [5].
    if (!vector || (input.rank == 2 && input.dims[1] == 1)) dims.push_back(static_cast<int64_t>(width));
    require_dims(input, dims, vector);
    // `typed` only carries the C++ type of the elements; its value is not used. `low` and `high`
    // bound what as_whole() lets through, so the cast to T cannot wrap.
    auto number = [&](auto typed, double low, double high) {
        using T = decltype(typed);
        return tensor_input(input.name, filled<T>(input, fields, dims, [&input, low, high](const element& value, const Field& field) {
            return static_cast<T>(as_whole(value, field, input, low, high));
        }));
    };
    // Goes through double, so an integer beyond 2^53 can lose its last digits: 9007199254740993
    // becomes 9007199254740992.
    auto real = [&](auto typed, auto convert) {
        using T = decltype(typed);
        return tensor_input(input.name, filled<T>(input, fields, dims, [&convert](const element& value, const Field&) {
            return static_cast<T>(convert(as_double(value)));
        }));
    };
    auto same = [](double value) { return value; };
    switch (input.element) {
        case ElementType::Float32: return real(float(), same);
        case ElementType::Float64: return real(double(), same);
        // The element is a uint16_t because the converter gives the bits of the small float, not a
        // number to round.
        case ElementType::Float16: return real(uint16_t(), float16_from_double);
        case ElementType::Bfloat16: return real(uint16_t(), bfloat16_from_double);
        case ElementType::Bool: return real(bool(), [](double value) { return value != 0; });
        case ElementType::Int8: return number(int8_t(), -128, 127);
        case ElementType::Int16: return number(int16_t(), -32768, 32767);
        case ElementType::Int32: return number(int32_t(), -2147483648.0, 2147483647.0);
        case ElementType::Int64: return number(int64_t(), -9223372036854775807.0, 9223372036854775807.0);
        case ElementType::Uint8: return number(uint8_t(), 0, 255);
        case ElementType::Uint16: return number(uint16_t(), 0, 65535);
        case ElementType::Uint32: return number(uint32_t(), 0, 4294967295.0);
        case ElementType::Uint64: return number(uint64_t(), 0, 9223372036854775807.0);
        case ElementType::String: {
            // Sized in full at the start, so the strings stay put and the pointers taken from them
            // below remain valid.
            std::vector<std::string> texts(rows * width);
            std::size_t column = 0;
            for (const Field* field : fields) {
                const std::size_t field_width = std::max<std::size_t>(field->width, 1);
                std::size_t k = 0;
                each_value(*field, [&](const element& value) {
                    const std::size_t row = k / field_width;
                    const std::size_t at = column + k % field_width;
                    // Only a null can be meant here: type_check() has refused numbers and flags,
                    // and column() nested values.
                    if (value.type() != element_type::STRING) {
                        // predict()'s refusal of an NA, the element in R's indexing.
                        std::string where = "[" + std::to_string(row + 1) + (dims.size() == 2 ? ", " + std::to_string(at + 1) : "") + "]";
                        throw input_refusal("Input validation failed: Input " + quote_name(input.name) + " cannot be sent as String: element " +
                                            where + " is NA; give na_string to choose the text NA becomes");
                    }
                    texts[row * width + at] = std::string(std::string_view(value));
                    ++k;
                });
                column += field_width;
            }
            std::vector<const char*> pointers;
            for (const std::string& text : texts) pointers.push_back(text.c_str());
            return string_tensor_input(input.name, dims, pointers, allocator);
        }
        default:
            // Reached for element types without a conversion above. No body could satisfy such an
            // input, so the answer is a 500 and not a refusal of the request.
            throw Refusal(500, "mivela_server_error", "The server failed while scoring the request.");
    }
}

// Compares the names in both directions, so one message lists what is missing as well as what is
// not taken. Callers have found a mismatch already, so at least one of the two lists has an entry.
[[noreturn]] void fields_refusal(const ServedModel& model, const std::vector<Field>& fields) {
    std::vector<std::string> inputs, missing, extra;
    for (const ServedInput& input : model.inputs) inputs.push_back(input.name);
    for (const std::string& name : inputs) {
        if (std::none_of(fields.begin(), fields.end(), [&](const Field& f) { return f.name == name; })) missing.push_back(name);
    }
    for (const Field& field : fields) {
        if (std::find(inputs.begin(), inputs.end(), field.name) == inputs.end() &&
            std::find(extra.begin(), extra.end(), field.name) == extra.end()) {
            extra.push_back(field.name);
        }
    }
    std::string parts;
    if (!missing.empty()) parts += "missing " + name_list(missing);
    if (!extra.empty()) parts += (parts.empty() ? "" : "; ") + std::string("not taken by the model ") + name_list(extra);
    throw input_refusal("The body's fields do not fit the model's inputs " + name_list(inputs) + ": " + parts + ".");
}

// Replaces simdjson's wording for encoding and number errors; the other errors keep the library's
// own text.
std::string parser_text(simdjson::error_code error) {
    switch (error) {
        case simdjson::UTF8_ERROR: return "invalid UTF-8 encoding in string";
        case simdjson::NUMBER_ERROR:
        case simdjson::NUMBER_OUT_OF_RANGE:
            return "a number is infinity when parsed as double, or an integer beyond 64 bits";
        default: return simdjson::error_message(error);
    }
}

}  // namespace

InputValues body_inputs(simdjson::dom::parser& parser, const char* body, std::size_t size, const ServedModel& model,
                        runtime::ort::OrtAllocator* allocator) {
    // The checks on the raw bytes run before the parser, so these bodies get a specific message in
    // place of a general parse error.
    if (size == 0) throw input_refusal("The request has no body: send the rows as JSON.");
    const BodyFacts facts = body_facts(reinterpret_cast<const unsigned char*>(body), size);
    if (facts.nul_byte) throw input_refusal("The request body is not JSON: it holds a NUL byte.");
    if (facts.depth > max_depth) {
        throw input_refusal("The request body nests " + std::to_string(facts.depth) + " deep; this API takes at most " +
                            std::to_string(max_depth) + ".");
    }
    if (facts.nul_escape) throw input_refusal("The request body holds a NUL character (\\u0000), which no input takes.");
    element root;
    // The false keeps simdjson from copying the body into a padded buffer, so the caller must
    // supply SIMDJSON_PADDING readable bytes after `size`.
    if (simdjson::error_code error = parser.parse(body, size, false).get(root)) {
        throw input_refusal("The request body is not JSON: " + parser_text(error));
    }
    std::vector<Field> fields;
    if (root.type() == element_type::ARRAY && root.get_array().size() > 0) {
        fields = records(root.get_array(), model.max_rows);
    } else if (root.type() == element_type::OBJECT && root.get_object().size() > 0) {
        fields = columns(root.get_object(), model.max_rows);
    } else {
        form_refusal();
    }
    // There is at least one field, since empty roots and empty first records were refused above,
    // and column() ensures that it has a row.
    const std::size_t rows = fields.front().values.size();
    for (const Field& field : fields) {
        if (field.values.size() != rows) throw input_refusal("The fields of the body have different numbers of rows.");
    }
    InputValues values;
    // Decides between two readings. If each field bears the name of an input, each input gets its
    // own tensor; a single other name makes all the fields columns of the first input.
    const bool by_input = std::all_of(fields.begin(), fields.end(), [&](const Field& field) {
        return std::any_of(model.inputs.begin(), model.inputs.end(), [&](const ServedInput& in) { return in.name == field.name; });
    });
    if (by_input) {
        if (fields.size() < model.inputs.size()) fields_refusal(model, fields);
        // The count alone is not enough: with inputs a and b, a body that repeats a has two fields
        // but no b.
        for (const ServedInput& input : model.inputs) {
            auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == input.name; });
            if (field == fields.end()) fields_refusal(model, fields);
        }
        // All fields are checked before the first tensor is built, so a wrong type in a later
        // field costs no conversion.
        for (const Field& field : fields) {
            const ServedInput& input = *std::find_if(model.inputs.begin(), model.inputs.end(), [&](const ServedInput& in) { return in.name == field.name; });
            type_check(input, field);
        }
        for (const ServedInput& input : model.inputs) {
            const Field& field = *std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == input.name; });
            values.emplace(input.name, tensor_of(input, {&field}, allocator));
        }
        return values;
    }
    // A negative width marks a model that does not take its fields as columns, so the unknown
    // names are an error.
    if (model.width < 0) fields_refusal(model, fields);
    const ServedInput& input = model.inputs.front();
    if (static_cast<int64_t>(fields.size()) != model.width) {
        std::vector<std::string> names;
        for (const Field& field : fields) names.push_back(field.name);
        throw input_refusal("Input \"" + input.name + "\" takes rows of " + std::to_string(model.width) + " fields; the body has " +
                            std::to_string(fields.size()) + " (" + name_list(names) + ").");
    }
    // These point into `fields`, which must not grow or move until tensor_of() is done. Body order
    // is column order here, as the names are not compared with anything in the model.
    std::vector<const Field*> pointers;
    for (const Field& field : fields) {
        type_check(input, field);
        pointers.push_back(&field);
    }
    values.emplace(input.name, tensor_of(input, pointers, allocator));
    return values;
}

}  // namespace mivela

#endif
