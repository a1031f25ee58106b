/*
 * Turns a tensor view into an R vector or array, and reads text and integer tensors for the map
 * code. r_array_from chooses the R type, allocates the vector, fills it, and then adds dims and
 * the integer64 class. Numbers pass through convert_elements, which refuses a value R could not
 * hold exactly rather than round it or let it turn into NA; strings are first read into views and
 * then made into R strings. Text views borrow from the TensorTexts they came in, which must
 * outlive their use.
 */
#include "lib/outputs/output_arrays.h"

#include <climits>
#include <optional>

#include "binding/r_access/unwind.h"
#include "binding/r_values/convert.h"
#include "binding/r_values/quoted_text.h"
#include "lib/elements/axis_order.h"
#include "lib/elements/element_text.h"
#include "lib/elements/small_float.h"
#include "lib/errors/session_error.h"
#include "runtime/status.h"

namespace mivela {

namespace ort = runtime::ort;
namespace member = runtime::ort::member;

namespace {

constexpr int64_t exact_double_limit = int64_t{1} << 53;  // every integer up to 2^53 is a double

SessionError conversion_failure(const std::string& name, const std::string& detail) {
    return SessionError(SessionErrorKind::DataConversion, "Output '" + name + "' " + detail);
}

template <typename In, typename Out, typename Each>
void copy_elements(const TensorView& tensor, const In* in, Out* out, bool reverse, Each&& each) {
    // A row-major tensor has the layout of a column-major array with its axes reversed, so a [2,
    // 3] tensor is described as {3, 2} for the copy that reorders it. Without reversal the
    // elements are copied straight through.
    if (!reverse) return copy_in_order(in, out, tensor.count, each);
    copy_reversing_axes(std::vector<int64_t>(tensor.dimensions.rbegin(), tensor.dimensions.rend()), in, out, each);
}

// Converts every element; when some do not fit, the first of them in the tensor's order is named.
template <typename In, typename Out, typename Fits, typename Convert>
void convert_elements(const TensorView& tensor, Out* out, const OutputOptions& options, const std::string& name,
                      Fits fits, Convert convert, const char* why) {
    // `In` must be the C++ type of the tensor's elements; nothing here checks it, so the callers'
    // switches on the element type have to pair them correctly.
    const auto* in = static_cast<const In*>(tensor.data);
    bool refused = false;
    // A value that does not fit never reaches `convert`; a zero is stored in its place and the
    // flag is raised. The zero is not seen by users, because the search below throws.
    copy_elements(tensor, in, out, options.reverse_axes, [&](In value) {
        bool ok = fits(value);
        refused |= !ok;
        return ok ? convert(value) : Out{};
    });
    if (!refused) return;
    // A second pass finds the culprit, since reversing the axes may visit elements in another
    // order than the tensor's. It runs only after a refusal, so the usual case pays for one flag.
    // `fits` is asked twice about a value and must answer the same both times.
    for (std::size_t i = 0; i < tensor.count; ++i) {
        if (fits(in[i])) continue;
        throw conversion_failure(name, "element " + position_in_row_major_order(tensor.dimensions, i) + " is " +
                                           std::to_string(in[i]) + ", " + why);
    }
}

// Only for pairs where each `In` value has an exact `Out`, such as uint16 to int or uint32 to
// double: there is no check, and the empty reason is never shown.
template <typename In, typename Out>
void widen(const TensorView& tensor, Out* out, const OutputOptions& options, const std::string& name) {
    convert_elements<In>(tensor, out, options, name, [](In) { return true; }, [](In value) { return static_cast<Out>(value); }, "");
}

// Half-width floats arrive as raw 16-bit patterns, so they are read as uint16_t and `decode` works
// out the number.
template <typename Decode>
void decode_into(const TensorView& tensor, double* out, const OutputOptions& options, const std::string& name, Decode decode) {
    convert_elements<uint16_t>(tensor, out, options, name, [](uint16_t) { return true; }, decode, "");
}

const char* beyond_double = "beyond 2^53, which a double cannot hold exactly; integer64 = TRUE returns it as bit64::integer64";

// R's vector type for an element type, and whether it carries the integer64 class.
struct RVectorType {
    SEXPTYPE type;
    bool integer64;
};

// Settles both the allocation and the fill: fill_numbers writes through the accessor that matches
// the type chosen here. Element types without an R counterpart give nullopt, which r_array_from
// turns into an error.
std::optional<RVectorType> r_vector_type(ElementType element, const OutputOptions& options) {
    switch (element) {
        case ElementType::Float32:
        case ElementType::Float64:
        case ElementType::Float16:
        case ElementType::Bfloat16: return RVectorType{REALSXP, false};
        case ElementType::Int8:
        case ElementType::Int16:
        case ElementType::Int32:
        case ElementType::Uint8:
        // 65535, the largest uint16, still fits R's 32-bit signed integer.
        case ElementType::Uint16: return RVectorType{INTSXP, false};
        case ElementType::Int64:
        case ElementType::Uint32:
        // A uint32 can reach 4294967295, above R's largest integer 2147483647, so it shares the
        // double vector with the 64-bit types. The integer64 option matters for these three types
        // only.
        case ElementType::Uint64: return RVectorType{REALSXP, options.integer64};
        case ElementType::Bool: return RVectorType{LGLSXP, false};
        case ElementType::String: return RVectorType{STRSXP, false};
        default: return std::nullopt;
    }
}

void fill_numbers(const TensorView& tensor, SEXP vector, bool integer64, const OutputOptions& options,
                  const std::string& name) {
    // Types with a single possible target return from this switch. Those that depend on the
    // integer64 choice fall out of it to the second one.
    switch (tensor.element) {
        case ElementType::Float32: return widen<float>(tensor, REAL(vector), options, name);
        case ElementType::Float64: return widen<double>(tensor, REAL(vector), options, name);
        case ElementType::Float16: return decode_into(tensor, REAL(vector), options, name, double_from_float16);
        case ElementType::Bfloat16: return decode_into(tensor, REAL(vector), options, name, double_from_bfloat16);
        case ElementType::Int8: return widen<int8_t>(tensor, INTEGER(vector), options, name);
        case ElementType::Int16: return widen<int16_t>(tensor, INTEGER(vector), options, name);
        case ElementType::Uint8: return widen<uint8_t>(tensor, INTEGER(vector), options, name);
        case ElementType::Uint16: return widen<uint16_t>(tensor, INTEGER(vector), options, name);
        case ElementType::Int32:
            // R stores NA_integer_ as INT_MIN, so -2147483648 would silently become a missing
            // value.
            return convert_elements<int32_t>(tensor, INTEGER(vector), options, name, [](int32_t value) { return value != INT_MIN; },
                                             [](int32_t value) { return value; }, "which is NA in R's integers");
        case ElementType::Bool:
            // Any nonzero byte becomes 1, the value R uses for TRUE.
            return convert_elements<uint8_t>(tensor, LOGICAL(vector), options, name, [](uint8_t) { return true; },
                                             [](uint8_t value) { return value != 0 ? 1 : 0; }, "");
        default: break;
    }
    // 64-bit and unsigned 32-bit integers: R's integer64 keeps their bits in a double vector.
    auto* as_integer64 = reinterpret_cast<int64_t*>(REAL(vector));
    // Both pointers lead to the same memory, and `integer64` decides which view is written. It has
    // to agree with the class r_array_from sets afterwards, or the bits would be read as the wrong
    // type.
    switch (tensor.element) {
        case ElementType::Int64:
            if (integer64) {
                // bit64 uses the smallest int64 as its NA, so that one value is refused.
                return convert_elements<int64_t>(tensor, as_integer64, options, name, [](int64_t value) { return value != INT64_MIN; },
                                                 [](int64_t value) { return value; }, "which is NA in bit64::integer64");
            }
            // Both limits are included: 9007199254740992 passes, while 9007199254740993 is refused
            // because it would round to its neighbour.
            return convert_elements<int64_t>(tensor, REAL(vector), options, name,
                                             [](int64_t value) { return -exact_double_limit <= value && value <= exact_double_limit; },
                                             [](int64_t value) { return static_cast<double>(value); }, beyond_double);
        case ElementType::Uint32:
            // Each uint32 fits in an int64 and in a double, so neither target needs a check.
            if (integer64) return widen<uint32_t>(tensor, as_integer64, options, name);
            return widen<uint32_t>(tensor, REAL(vector), options, name);
        case ElementType::Uint64:
            if (integer64) {
                // The upper half of the uint64 range would turn negative in a signed integer.
                return convert_elements<uint64_t>(tensor, as_integer64, options, name,
                                                  [](uint64_t value) { return value <= static_cast<uint64_t>(INT64_MAX); },
                                                  [](uint64_t value) { return static_cast<int64_t>(value); },
                                                  "beyond what bit64::integer64 holds");
            }
            // The limit is cast to unsigned so that the comparison stays within one type; a lower
            // bound is not needed.
            return convert_elements<uint64_t>(tensor, REAL(vector), options, name,
                                              [](uint64_t value) { return value <= static_cast<uint64_t>(exact_double_limit); },
                                              [](uint64_t value) { return static_cast<double>(value); }, beyond_double);
        default: break;
    }
}

}  // namespace

// `texts` must be in the tensor's row-major order, since the index is turned into a position
// through `dims`. It has to run before the texts are made into R strings.
void require_no_nul(const std::vector<std::string_view>& texts, const std::vector<int64_t>& dims, const std::string& name) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].find('\0') == std::string_view::npos) continue;
        throw conversion_failure(name, "element " + position_in_row_major_order(dims, i) +
                                           " is a text with a NUL byte inside, which R's strings cannot hold");
    }
}

namespace {

binding::Protected strings_from(const TensorView& tensor, const OutputOptions& options, const std::string& name) {
    TensorTexts read = tensor_texts(tensor);
    require_no_nul(read.texts, tensor.dimensions, name);
    // Holds views, not copies: reordering moves no text, but `read` has to stay alive until the R
    // strings are made.
    std::vector<std::string_view> ordered(tensor.count);
    copy_elements(tensor, read.texts.data(), ordered.data(), options.reverse_axes, [](std::string_view text) { return text; });
    return binding::Protected(binding::r_call([&] {
        // Making each string allocates and may start R's garbage collector, so the vector is
        // protected by hand while it is filled. The unprotect balances it before the vector is
        // handed to Protected.
        SEXP vector = Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(ordered.size())));
        for (std::size_t i = 0; i < ordered.size(); ++i) SET_STRING_ELT(vector, static_cast<R_xlen_t>(i), binding::make_utf8_char(ordered[i]));
        Rf_unprotect(1);
        return vector;
    }));
}

void set_dims(SEXP vector, const TensorView& tensor, const std::string& name) {
    // Scalars and one-dimensional tensors become plain vectors without dims.
    if (tensor.dimensions.size() < 2) return;
    std::vector<int32_t> dims;
    for (int64_t dim : tensor.dimensions) {
        // R keeps dims as 32-bit integers. A tensor with few or no elements can still exceed that,
        // for example [0, 3000000000].
        if (dim > INT_MAX) throw conversion_failure(name, "has a dimension of " + std::to_string(dim) + ", longer than an R array's");
        dims.push_back(static_cast<int32_t>(dim));
    }
    // The dims follow the tensor's order of axes whether or not the elements were reordered.
    binding::Protected dim_vector = binding::integers_result(dims);
    binding::set_attribute(vector, R_DimSymbol, dim_vector.get());
}

}  // namespace

// Reads all texts into one buffer and returns views of it, in the tensor's order. The total length
// is asked first, because the caller has to supply the buffer the runtime writes to.
TensorTexts tensor_texts(const TensorView& tensor) {
    TensorTexts read;
    if (tensor.count == 0) return read;
    auto total = runtime::query<member::GetStringTensorDataLength, std::size_t>(tensor.value);
    read.bytes.resize(total);
    std::vector<std::size_t> offsets(tensor.count);
    runtime::check(runtime::api().call<member::GetStringTensorContent>(tensor.value, read.bytes.data(), total,
                                                                       offsets.data(), offsets.size()));
    read.texts.reserve(tensor.count);
    for (std::size_t i = 0; i < tensor.count; ++i) {
        // The runtime gives only where each text starts, so a text ends where the next begins and
        // the last one ends at the total. For "ab", "" and "cde" the offsets are 0, 2, 2 and the
        // total is 5, which gives the ends 2, 2 and 5.
        std::size_t end = i + 1 < tensor.count ? offsets[i + 1] : total;
        std::string_view text(read.bytes.data() + offsets[i], end - offsets[i]);
        // Model files may carry any bytes; R gets UTF-8.
        if (!binding::is_utf8(text)) text = read.replaced.emplace_back(binding::replace_invalid_utf8(text));
        read.texts.push_back(text);
    }
    return read;
}

// Keeps the tensor's own order whatever the output options, because read_map uses the index of a
// number as its position in the map.
std::vector<int64_t> tensor_integers(const TensorView& tensor, const std::string& name) {
    std::vector<int64_t> values(tensor.count);
    // The argument carries only a type; its value is never used.
    auto read = [&](auto typed) {
        using In = decltype(typed);
        copy_in_order(static_cast<const In*>(tensor.data), values.data(), tensor.count,
                      [](In value) { return static_cast<int64_t>(value); });
    };
    switch (tensor.element) {
        case ElementType::Int8: read(int8_t{}); break;
        case ElementType::Int16: read(int16_t{}); break;
        case ElementType::Int32: read(int32_t{}); break;
        case ElementType::Int64: read(int64_t{}); break;
        case ElementType::Uint8: read(uint8_t{}); break;
        case ElementType::Uint16: read(uint16_t{}); break;
        case ElementType::Uint32: read(uint32_t{}); break;
        // uint64 also ends here, as its upper half does not fit in the int64_t returned.
        default:
            throw conversion_failure(name, std::string("has ") + element_type_name(tensor.element) +
                                               " keys, which mivela cannot return");
    }
    return values;
}

binding::Protected r_array_from(const TensorView& tensor, const std::string& name, const OutputOptions& options) {
    // Decided before anything is allocated, so an unsupported element type costs no R memory.
    std::optional<RVectorType> type = r_vector_type(tensor.element, options);
    if (!type) {
        throw conversion_failure(name, std::string("is a ") + element_type_name(tensor.element) +
                                           " tensor, which mivela cannot return");
    }
    binding::Protected vector;
    // Strings take their own path because each element is an R object to be created, not a number
    // to be written into a buffer.
    if (type->type == STRSXP) {
        vector = strings_from(tensor, options, name);
    } else {
        vector = binding::Protected(
            binding::r_call([&] { return Rf_allocVector(type->type, static_cast<R_xlen_t>(tensor.count)); }));
        fill_numbers(tensor, vector.get(), type->integer64, options, name);
    }
    set_dims(vector.get(), tensor, name);
    // Set last and only where the vector holds integer bits. With integer64 off, the same element
    // types hold real doubles and must stay without the class.
    if (type->integer64) {
        binding::Protected class_name = binding::text_result("integer64");
        binding::set_attribute(vector.get(), R_ClassSymbol, class_name.get());
    }
    return vector;
}

}  // namespace mivela
