#include "lib/inputs/inputs.h"

#include <algorithm>
#include <vector>

#include "binding/r_access/unwind.h"
#include "binding/r_values/binding_error.h"
#include "binding/r_values/r_read.h"
#include "binding/r_values/r_strings.h"
#include "lib/elements/axis_order.h"
#include "lib/errors/session_error.h"
#include "lib/inputs/r_dimensions.h"
#include "lib/session/session.h"

namespace mivela {

namespace ort = runtime::ort;

namespace {

template <typename RValue>
void convert_into(TensorBuffer& buffer, const RValue* values, std::size_t count) {
    copy_in_order(values, static_cast<float*>(buffer.data()), count, [](RValue value) { return static_cast<float>(value); });
}

SessionError validation_failure(std::string detail) {
    return SessionError(SessionErrorKind::InputValidation, std::move(detail));
}

void check_session(const RSession& session) {
    if (session.input_names.empty()) throw validation_failure("Session has no input tensors defined");
    if (session.output_names.empty()) throw validation_failure("Session has no output tensors defined");
    if (session.model_path.empty()) throw validation_failure("Session has no model path defined");
}

std::vector<std::string> list_names(SEXP inputs) {
    if (Rf_xlength(inputs) == 0) throw validation_failure("No input data provided");
    SEXP names = Rf_getAttrib(inputs, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP || Rf_xlength(names) == 0) throw validation_failure("Input data must be a named list");
    // Model input names are UTF-8, as ONNX strings are.
    return binding::utf8_texts(names);
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Missing model inputs are reported before names the model does not know.
void check_names(const std::vector<std::string>& model_inputs, const std::vector<std::string>& given) {
    for (const std::string& name : model_inputs) {
        if (!contains(given, name)) throw validation_failure("Required input '" + name + "' not provided");
    }
    for (const std::string& name : given) {
        if (!contains(model_inputs, name)) throw validation_failure("Unexpected input '" + name + "' provided");
    }
}

// The element at `position` (1-based) as `[[`(inputs, position) evaluated in the global
// environment gives it, so that a classed list (a data frame, or one with its own `[[` method)
// is read the way R code would read it. An R error there is caught and reported with the call,
// and not printed: the call's own error text shows it.
binding::Protected fetch_element(SEXP inputs, R_xlen_t position) {
    struct Fetched {
        SEXP element = nullptr;  // null when the fetch failed
        SEXP failed_call = nullptr;
    };
    Fetched fetched = binding::r_call([&] {
        Fetched result;
        SEXP subset = Rf_install("[[");
        SEXP index = Rf_protect(Rf_ScalarReal(static_cast<double>(position)));
        int failed = 0;
        SEXP function = R_tryEvalSilent(subset, R_GlobalEnv, &failed);
        // base's `[[` on a plain list gives its element: no call to evaluate, which would cost a
        // small model's run a tenth of its time.
        if (!failed && TYPEOF(inputs) == VECSXP && !OBJECT(inputs) && position <= XLENGTH(inputs) &&
            function == Rf_findVarInFrame(R_BaseEnv, subset)) {
            result.element = VECTOR_ELT(inputs, position - 1);
        } else if (!failed && Rf_isFunction(function)) {
            Rf_protect(function);  // an active binding may have made it afresh
            SEXP call = Rf_protect(Rf_lang3(function, inputs, index));
            result.element = R_tryEvalSilent(call, R_GlobalEnv, &failed);
            Rf_unprotect(2);
        }
        if (failed || result.element == nullptr) {
            // Shown with the name rather than the function object, as R code would write it.
            result.element = nullptr;
            result.failed_call = Rf_lang3(subset, inputs, index);
        }
        Rf_unprotect(1);
        return result;
    });
    if (fetched.element == nullptr) {
        binding::BindingError failure(binding::BindingErrorKind::Evaluation, fetched.failed_call);
        throw SessionError(SessionErrorKind::DataConversion,
                           "Failed to access input at index " + std::to_string(position) + ": " + failure.display_text());
    }
    return binding::Protected(fetched.element);
}

struct ConvertedElements {
    std::map<std::string, TensorData> numeric;
    std::map<std::string, std::vector<std::string>> strings;
};

// A repeated name is converted each time; the last element of each kind wins.
ConvertedElements convert_elements(SEXP inputs, const std::vector<std::string>& names) {
    ConvertedElements converted;
    for (std::size_t i = 0; i < names.size(); ++i) {
        binding::Protected element = fetch_element(inputs, static_cast<R_xlen_t>(i + 1));
        SEXP value = element.get();
        if (Rf_isString(value) || TYPEOF(value) == CHARSXP) {
            converted.strings.insert_or_assign(names[i], binding::utf8_texts(value));
        } else {
            converted.numeric.insert_or_assign(names[i], float_array_from(value));
        }
    }
    return converted;
}

// One-dimensional, as run() sends every text.
InputValue text_vector_input(const std::string& name, const std::vector<std::string>& texts, ort::OrtAllocator* allocator) {
    std::vector<const char*> pointers;
    pointers.reserve(texts.size());
    for (const std::string& text : texts) pointers.push_back(text.c_str());
    return string_tensor_input(name, {static_cast<int64_t>(texts.size())}, pointers, allocator);
}

}  // namespace

TensorData float_array_from(SEXP element) {
    int type = TYPEOF(element);
    if (type != REALSXP && type != INTSXP) {
        throw SessionError(SessionErrorKind::DataConversion, "Input must be numeric (integer or real)");
    }
    std::vector<int64_t> dimensions = dimensions_of(element);
    std::size_t count = checked_element_count(dimensions, Rf_xlength(element));

    TensorBuffer buffer = TensorBuffer::allocate(count * sizeof(float));
    // A compact sequence such as 1:n is expanded on first access, which allocates and may fail.
    if (type == REALSXP) {
        convert_into(buffer, binding::r_call([&] { return REAL_RO(element); }), count);
    } else {
        convert_into(buffer, binding::r_call([&] { return INTEGER_RO(element); }), count);
    }
    return TensorData{ElementType::Float32, std::move(dimensions), std::move(buffer)};
}

std::vector<std::string> checked_input_names(const RSession& session, SEXP inputs) {
    check_session(session);
    std::vector<std::string> names = list_names(inputs);
    check_names(session.input_names, names);
    return names;
}

InputValues convert_inputs(const RSession& session, SEXP inputs) {
    std::vector<std::string> names = checked_input_names(session, inputs);
    ConvertedElements converted = convert_elements(inputs, names);

    // Float tensors first, in model order; a string element under the same name replaces one.
    InputValues values;
    for (const std::string& name : session.input_names) {
        auto found = converted.numeric.find(name);
        if (found != converted.numeric.end()) values.insert_or_assign(name, tensor_input(name, std::move(found->second)));
    }
    for (const auto& [name, texts] : converted.strings) {
        values.insert_or_assign(name, text_vector_input(name, texts, session.session->allocator));
    }
    return values;
}

}  // namespace mivela
