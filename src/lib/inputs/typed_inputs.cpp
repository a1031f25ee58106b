/*
 * Converts R values into tensors of the element type a model declares, or refuses them with the
 * offending element named. numeric_tensor_input() checks the length, sorts the R value into a
 * Source and tries shared_storage(), which lends R's own bytes when they already fit. Otherwise
 * floating(), integral() or boolean() picks the rules for that source and passes them to
 * converted(), which copies and checks. Floating-point types take out-of-range numbers with a
 * warning instead of a refusal. text_tensor_input() gathers text pointers in R's order, settles NA
 * and then reorders them with the same copy_elements().
 */
#include "lib/inputs/typed_inputs.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <type_traits>

#include "binding/r_values/r_read.h"
#include "binding/r_values/r_strings.h"
#include "lib/elements/axis_order.h"
#include "lib/elements/element_text.h"
#include "lib/elements/small_float.h"
#include "lib/errors/session_error.h"
#include "lib/inputs/r_dimensions.h"

namespace mivela {

namespace {

// ---- What R holds ----

struct DoubleSource {
    using In = double;
    // R's NA is itself a NaN, so R_IsNA() is asked first; an ordinary NaN goes on to
    // double_text().
    static std::string text(double value) { return R_IsNA(value) ? "NA" : double_text(value); }
};
struct IntegerSource {
    using In = int;
    static std::string text(int value) { return value == NA_INTEGER ? "NA" : std::to_string(value); }
};
struct LogicalSource {
    using In = int;
    static std::string text(int value) { return value == NA_LOGICAL ? "NA" : value != 0 ? "TRUE" : "FALSE"; }
};
struct RawSource {
    using In = Rbyte;
    static std::string text(Rbyte value) {
        char text[8];
        std::snprintf(text, sizeof text, "%02x", static_cast<unsigned>(value));  // as R prints raw
        return text;
    }
};
// bit64::integer64 keeps 64-bit integers in a double vector; its NA is the smallest of them.
struct Integer64Source {
    using In = int64_t;
    static constexpr int64_t na = std::numeric_limits<int64_t>::min();
    static std::string text(int64_t value) { return value == na ? "NA" : std::to_string(value); }
};

enum class Source { Double, Integer, Logical, Raw, Integer64, Other };

// The class matters only for doubles: integer64 values have the storage type of doubles but hold
// integers. A factor counts as Integer, so its codes are what gets converted.
Source source_of(SEXP value) {
    switch (TYPEOF(value)) {
        case REALSXP: return binding::inherits(value, "integer64") ? Source::Integer64 : Source::Double;
        case INTSXP: return Source::Integer;
        case LGLSXP: return Source::Logical;
        case RAWSXP: return Source::Raw;
        default: return Source::Other;
    }
}

// A compact sequence such as 1:n is expanded on first access, which allocates and may fail.
template <typename Kind>
const typename Kind::In* storage_of(SEXP value) {
    return binding::read_r_vector(value, [&]() -> const typename Kind::In* {
        if constexpr (std::is_same_v<Kind, DoubleSource>) {
            return REAL_RO(value);
        } else if constexpr (std::is_same_v<Kind, IntegerSource>) {
            return INTEGER_RO(value);
        } else if constexpr (std::is_same_v<Kind, LogicalSource>) {
            return LOGICAL_RO(value);
        } else if constexpr (std::is_same_v<Kind, RawSource>) {
            return RAW_RO(value);
        } else {
            static_assert(std::is_same_v<Kind, Integer64Source>);
            // The class says these 8 bytes are an integer, so the bits are reread as one; a
            // numeric cast would change their meaning.
            return reinterpret_cast<const int64_t*>(REAL_RO(value));
        }
    });
}

// ---- One conversion ----

struct Conversion {
    // This and `layout` are references and `value` is a bare SEXP, so a Conversion must not
    // outlive the arguments it was made from.
    const std::string& name;
    SEXP value;
    ElementType element;
    const InputLayout& layout;
    std::size_t count;

    // Whether R's order must be turned into row-major order: only when two axes are longer than 1.
    bool reorders() const {
        if (!layout.reverse_axes) return false;
        // Axes of length 1 do not affect the order: with reverse_axes set, [1, 5, 1] has one long
        // axis and is copied straight, while [2, 3] has two and is reordered.
        int long_axes = 0;
        for (int64_t dim : layout.dimensions) long_axes += dim > 1;
        return long_axes > 1;
    }

    SessionError refusal(const std::string& detail) const {
        return SessionError(SessionErrorKind::InputValidation,
                            "Input '" + name + "' cannot be sent as " + element_type_name(element) + ": " + detail);
    }
};

// A 2 by 3 matrix that R stores as 1 2 3 4 5 6, column by column, is written as 1 3 5 2 4 6 when
// reorders() holds, and unchanged otherwise. `each` must not rely on the order in which elements
// are visited.
template <typename In, typename Out, typename Each>
void copy_elements(const Conversion& conversion, const In* in, Out* out, Each&& each) {
    if (conversion.reorders()) return copy_reversing_axes(conversion.layout.dimensions, in, out, each);
    copy_in_order(in, out, conversion.count, each);
}

// Converts every element into a buffer of our own. When some do not fit, the first of them in
// R's order is named, with the reason `why` gives.
template <typename Kind, typename Out, typename Fits, typename Convert, typename Why>
TensorData converted(const Conversion& conversion, Fits fits, Convert convert, Why why) {
    const auto* in = storage_of<Kind>(conversion.value);
    TensorBuffer buffer = TensorBuffer::allocate(conversion.count * sizeof(Out));
    // Only noted during the copy, not thrown: the copy may visit elements in another order than
    // R's, and the refusal has to name the first in R's.
    bool refused = false;
    copy_elements(conversion, in, static_cast<Out*>(buffer.data()), [&](typename Kind::In value) {
        bool ok = fits(value);
        refused |= !ok;
        // `convert` runs only on values that passed, so an integer cast never meets a number
        // outside its type; the zero is a filler in a buffer that is then thrown away.
        return ok ? convert(value) : Out{};
    });
    if (refused) {
        for (std::size_t i = 0; i < conversion.count; ++i) {
            if (fits(in[i])) continue;
            throw conversion.refusal("element " + position_in_r_order(conversion.layout.dimensions, i) + " is " +
                                     Kind::text(in[i]) + ", " + why(in[i]));
        }
    }
    return TensorData{conversion.element, conversion.layout.dimensions, std::move(buffer)};
}

// The R vector's own storage, when it already is the tensor's bytes in the tensor's order and
// holds no value the tensor would refuse.
template <typename Kind, typename Fits>
std::optional<TensorData> borrowed(const Conversion& conversion, Fits fits) {
    // An ALTREP vector may compute its values on demand, so it is left to the copying route.
    if (conversion.reorders() || ALTREP(conversion.value)) return std::nullopt;
    const auto* in = storage_of<Kind>(conversion.value);
    for (std::size_t i = 0; i < conversion.count; ++i) {
        // One bad value gives up the loan without an error; converted() then meets the same value
        // and reports it.
        if (!fits(in[i])) return std::nullopt;
    }
    TensorBuffer buffer = TensorBuffer::borrow(conversion.value, in, conversion.count * sizeof(typename Kind::In));
    return TensorData{conversion.element, conversion.layout.dimensions, std::move(buffer)};
}

// Follows the value in a refusal, as in "is NA, and tensors of this type have no NA".
std::string no_na() { return "and tensors of this type have no NA"; }

// ---- Floating-point tensors: every number goes, NA as NaN ----

// A narrower float has a largest value: a finite number beyond it becomes an infinity, which is
// sent (as R's as.integer() gives NA) with a warning naming the first such element.
template <typename Kind, typename Out, typename ToDouble, typename Encode, typename Infinite>
TensorData floating_from(const Conversion& conversion, ToDouble to_double, Encode encode, Infinite infinite,
                         InputWarnings& warnings) {
    bool overflowed = false;
    TensorData data = converted<Kind, Out>(
        conversion, [](auto) { return true; },
        [&](typename Kind::In value) {
            double number = to_double(value);
            Out out = encode(number);
            // Only a finite number that became infinite counts: 1e39 sent as Float32 sets this,
            // while Inf in the input does not.
            overflowed |= infinite(out) && std::isfinite(number);
            return out;
        },
        [](auto) { return std::string(); });
    if (overflowed) {
        const auto* in = storage_of<Kind>(conversion.value);
        for (std::size_t i = 0; i < conversion.count; ++i) {
            double number = to_double(in[i]);
            // This pass repeats the test in R's order, and the `break` below limits the warning to
            // the first element however many overflowed.
            if (!std::isfinite(number) || !infinite(encode(number))) continue;
            warnings.push_back("Input '" + conversion.name + "' is sent as " + element_type_name(conversion.element) +
                               ": element " + position_in_r_order(conversion.layout.dimensions, i) + " is " +
                               double_text(number) + ", beyond the type's range, and becomes " +
                               (number > 0 ? "Inf" : "-Inf"));
            break;
        }
    }
    return data;
}

template <typename Out, typename Encode, typename Infinite>
TensorData floating(const Conversion& conversion, Source source, Encode encode, Infinite infinite,
                    InputWarnings& warnings) {
    // Logical NA and integer NA are the same number.
    auto from_int = [](int value) { return value == NA_INTEGER ? NAN : static_cast<double>(value); };
    // Raw has no case here and ends in the refusal below, although integral() accepts it.
    switch (source) {
        case Source::Double:
            return floating_from<DoubleSource, Out>(conversion, [](double value) { return value; }, encode, infinite, warnings);
        case Source::Integer:
            return floating_from<IntegerSource, Out>(conversion, from_int, encode, infinite, warnings);
        case Source::Logical:
            return floating_from<LogicalSource, Out>(conversion, from_int, encode, infinite, warnings);
        case Source::Integer64:
            return floating_from<Integer64Source, Out>(
                conversion,
                [](int64_t value) { return value == Integer64Source::na ? NAN : static_cast<double>(value); }, encode,
                infinite, warnings);
        default: break;
    }
    throw conversion.refusal(std::string("it takes numbers, and R's ") + Rf_type2char(TYPEOF(conversion.value)) +
                             " values are not numbers");
}

bool float32_infinite(float value) { return std::isinf(value); }
bool float64_infinite(double) { return false; }  // every double is itself
// Exponent all ones and fraction zero, either sign.
bool float16_infinite(uint16_t bits) { return (bits & 0x7FFFu) == 0x7C00u; }
// The mask drops the sign, so -Inf, 0xFF80, matches as 0x7F80; a NaN such as 0x7FC0 has a fraction
// bit set and does not.
bool bfloat16_infinite(uint16_t bits) { return (bits & 0x7FFFu) == 0x7F80u; }

// ---- Integer tensors: whole numbers in the type's range ----

template <typename T>
bool in_range(int64_t value) {
    if constexpr (std::is_signed_v<T>) {
        return value >= std::numeric_limits<T>::min() && value <= std::numeric_limits<T>::max();
    } else {
        // The sign is tested before the cast, because -1 as uint64_t would become the largest
        // value of all and pass for Uint64.
        return value >= 0 && static_cast<uint64_t>(value) <= std::numeric_limits<T>::max();
    }
}

// std::to_string() widens the 8-bit types to int, so Int8 reads "-128 to 127" in digits, not
// characters.
template <typename T>
std::string outside_range() {
    return "outside the range " + std::to_string(std::numeric_limits<T>::min()) + " to " +
           std::to_string(std::numeric_limits<T>::max());
}

// NaN fails the first comparison, as it equals nothing; the infinities pass it and fail on a
// bound.
template <typename T>
bool whole_in_range(double value) {
    // Both bounds are exact doubles: the type's smallest value, and one past its largest.
    constexpr double lowest = static_cast<double>(std::numeric_limits<T>::min());
    // Halving first keeps the sum inside the type: Int8 gives 127 / 2 + 1 = 64, doubled to 128,
    // and Int64 gives 2^62, doubled to 2^63. The largest Int64 has no exact double of its own,
    // which is why the test below is strict against one past it.
    constexpr double past_largest = 2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
    return std::trunc(value) == value && value >= lowest && value < past_largest;
}

template <typename T>
TensorData integral(const Conversion& conversion, Source source) {
    auto cast = [](auto value) { return static_cast<T>(value); };
    auto na_or_range = [](bool missing) { return missing ? no_na() : outside_range<T>(); };
    switch (source) {
        case Source::Double:
            return converted<DoubleSource, T>(conversion, whole_in_range<T>, cast, [](double value) {
                // NaN is sorted out first because it would also fail the whole-number test: NA
                // gives the NA reason, 2.5 gives "not a whole number", and 300 or Inf for Uint8
                // gives the range.
                if (std::isnan(value)) return no_na();
                return std::trunc(value) != value ? std::string("not a whole number") : outside_range<T>();
            });
        // NA_INTEGER is the smallest int, which Int32 and Int64 could hold, so it is excluded by
        // name as well as by range. The same goes for integer64's NA below.
        case Source::Integer:
            return converted<IntegerSource, T>(
                conversion, [](int value) { return value != NA_INTEGER && in_range<T>(value); }, cast,
                [&](int value) { return na_or_range(value == NA_INTEGER); });
        case Source::Logical:
            return converted<LogicalSource, T>(
                conversion, [](int value) { return value != NA_LOGICAL; }, [](int value) { return static_cast<T>(value != 0); },
                [](int) { return no_na(); });
        // Only Int8 can refuse a raw value, since raw goes up to 255: 7f is 127 and goes, 80 is
        // 128 and does not.
        case Source::Raw:
            return converted<RawSource, T>(conversion, [](Rbyte value) { return in_range<T>(value); }, cast,
                                           [](Rbyte) { return outside_range<T>(); });
        case Source::Integer64:
            return converted<Integer64Source, T>(
                conversion, [](int64_t value) { return value != Integer64Source::na && in_range<T>(value); }, cast,
                [&](int64_t value) { return na_or_range(value == Integer64Source::na); });
        default: break;
    }
    throw conversion.refusal(std::string("it takes whole numbers, and R's ") + Rf_type2char(TYPEOF(conversion.value)) +
                             " values are not numbers");
}

TensorData boolean(const Conversion& conversion, Source source) {
    // Numeric 0 and 1 are not taken as FALSE and TRUE: a numeric vector is refused whatever it
    // holds.
    if (source != Source::Logical) {
        throw conversion.refusal(std::string("it takes logical values (TRUE, FALSE), and R's ") +
                                 Rf_type2char(TYPEOF(conversion.value)) + " values are not");
    }
    return converted<LogicalSource, uint8_t>(
        conversion, [](int value) { return value != NA_LOGICAL; }, [](int value) { return static_cast<uint8_t>(value != 0); },
        [](int) { return no_na(); });
}

// Double to Float64, R integers to Int32, raw to Uint8, integer64 to Int64: the same bytes.
std::optional<TensorData> shared_storage(const Conversion& conversion, Source source) {
    // Doubles and raw bytes go as they are, NA doubles included since they are NaN; the integer
    // types have an NA that must not reach the runtime as a number.
    auto all = [](auto) { return true; };
    switch (conversion.element) {
        case ElementType::Float64:
            if (source == Source::Double) return borrowed<DoubleSource>(conversion, all);
            break;
        case ElementType::Int32:
            if (source == Source::Integer) return borrowed<IntegerSource>(conversion, [](int value) { return value != NA_INTEGER; });
            break;
        case ElementType::Uint8:
            if (source == Source::Raw) return borrowed<RawSource>(conversion, all);
            break;
        case ElementType::Int64:
            if (source == Source::Integer64) {
                return borrowed<Integer64Source>(conversion, [](int64_t value) { return value != Integer64Source::na; });
            }
            break;
        default: break;
    }
    return std::nullopt;
}

TensorData numeric_tensor_data(const Conversion& conversion, Source source, InputWarnings& warnings) {
    // The loan comes first since it needs no copy. When it is declined, for type, order or a
    // value, the switch converts or refuses.
    if (std::optional<TensorData> shared = shared_storage(conversion, source)) return std::move(*shared);
    switch (conversion.element) {
        case ElementType::Float32:
            return floating<float>(conversion, source, [](double value) { return static_cast<float>(value); },
                                   float32_infinite, warnings);
        case ElementType::Float64:
            // Reached by doubles that need reordering or are ALTREP, and by the other numeric
            // sources.
            return floating<double>(conversion, source, [](double value) { return value; }, float64_infinite, warnings);
        case ElementType::Float16:
            return floating<uint16_t>(conversion, source, float16_from_double, float16_infinite, warnings);
        case ElementType::Bfloat16:
            return floating<uint16_t>(conversion, source, bfloat16_from_double, bfloat16_infinite, warnings);
        case ElementType::Int8: return integral<int8_t>(conversion, source);
        case ElementType::Int16: return integral<int16_t>(conversion, source);
        case ElementType::Int32: return integral<int32_t>(conversion, source);
        case ElementType::Int64: return integral<int64_t>(conversion, source);
        case ElementType::Uint8: return integral<uint8_t>(conversion, source);
        case ElementType::Uint16: return integral<uint16_t>(conversion, source);
        case ElementType::Uint32: return integral<uint32_t>(conversion, source);
        case ElementType::Uint64: return integral<uint64_t>(conversion, source);
        case ElementType::Bool: return boolean(conversion, source);
        default: break;
    }
    throw conversion.refusal("mivela cannot make tensors of this type");
}

}  // namespace

InputValue numeric_tensor_input(const std::string& name, SEXP value, ElementType element, const InputLayout& layout,
                                InputWarnings& warnings) {
    // The length check runs while this is built, so a shape that does not match stops here, before
    // the R data is read.
    Conversion conversion{name, value, element, layout, checked_element_count(layout.dimensions, Rf_xlength(value))};
    return tensor_input(name, numeric_tensor_data(conversion, source_of(value), warnings));
}

InputValue text_tensor_input(const std::string& name, SEXP value, const InputLayout& layout,
                             const std::optional<std::string>& na_string, runtime::ort::OrtAllocator* allocator) {
    Conversion conversion{name, value, ElementType::String, layout, checked_element_count(layout.dimensions, Rf_xlength(value))};
    // Declared outside the branches so that it lives until the runtime has been given the texts;
    // only its vector of pointers is moved out.
    binding::Utf8Strings strings;
    std::vector<const char*> texts;  // in R's order; null for NA
    if (TYPEOF(value) == STRSXP) {
        strings = binding::utf8_strings(value);
        texts = std::move(strings.texts);
    } else if (TYPEOF(value) == INTSXP && binding::inherits(value, "factor")) {
        // A factor's texts are its levels; a code that names no level counts as NA.
        SEXP levels = Rf_getAttrib(value, R_LevelsSymbol);
        // Levels that are not text leave `strings` empty, and every code then counts as NA.
        if (TYPEOF(levels) == STRSXP) strings = binding::utf8_strings(levels);
        const int* codes = storage_of<IntegerSource>(value);
        texts.resize(conversion.count);
        for (std::size_t i = 0; i < conversion.count; ++i) {
            // R's codes start at 1 and NA is negative: with levels a and b, code 2 gives b, while
            // 0, 3 and NA give null.
            bool named = codes[i] >= 1 && static_cast<std::size_t>(codes[i]) <= strings.texts.size();
            texts[i] = named ? strings.texts[static_cast<std::size_t>(codes[i] - 1)] : nullptr;
        }
    } else {
        throw conversion.refusal(std::string("it takes text (character vectors or factors), and R's ") +
                                 Rf_type2char(TYPEOF(value)) + " values are not text");
    }
    // Runs before the reordering, while index i is still R's position and can be named in the
    // refusal.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] != nullptr) continue;
        if (!na_string) {
            throw conversion.refusal("element " + position_in_r_order(layout.dimensions, i) +
                                     " is NA; give na_string to choose the text NA becomes");
        }
        texts[i] = na_string->c_str();
    }
    std::vector<const char*> ordered(texts.size());
    // Only the pointers are put in order; the texts stay where they are.
    copy_elements(conversion, texts.data(), ordered.data(), [](const char* text) { return text; });
    return string_tensor_input(name, layout.dimensions, ordered, allocator);
}

}  // namespace mivela
