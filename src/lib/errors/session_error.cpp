/*
 * Gives a SessionError the form in which R sees it. The kind alone selects both the text's prefix
 * and the condition class, through two parallel switches that must be extended together when a
 * kind is added. to_binding_error() joins the two with the runtime's code.
 */
#include "lib/errors/session_error.h"

#include "binding/r_values/convert.h"

namespace mivela {

namespace {
const char* prefix_of(SessionErrorKind kind) {
    switch (kind) {
        case SessionErrorKind::ModelLoad: return "Model load failed: ";
        case SessionErrorKind::Inference: return "Inference failed: ";
        case SessionErrorKind::DataConversion: return "Data conversion failed: ";
        case SessionErrorKind::InputValidation: return "Input validation failed: ";
        case SessionErrorKind::ExecutionProvider: return "Execution provider error: ";
        case SessionErrorKind::TimeLimit: return "Time limit reached: ";
    }
    // Reached only by a value outside the enumerators; the detail then stands without a prefix.
    return "";
}
}  // namespace

// Inference with the detail "Output 'y' not found" gives "Inference failed: Output 'y' not found".
std::string SessionError::to_text() const { return prefix_of(kind_) + detail_; }

const char* SessionError::condition_class() const noexcept {
    switch (kind_) {
        case SessionErrorKind::ModelLoad: return "mivela_model_load_error";
        case SessionErrorKind::Inference: return "mivela_inference_error";
        case SessionErrorKind::DataConversion: return "mivela_data_conversion_error";
        case SessionErrorKind::InputValidation: return "mivela_input_validation_error";
        case SessionErrorKind::ExecutionProvider: return "mivela_execution_provider_error";
        case SessionErrorKind::TimeLimit: return "mivela_timeout_error";
    }
    return binding::native_error_class;
}

binding::BindingError SessionError::to_binding_error() const {
    // Held in a local so that R's collector cannot free the text while the BindingError is built
    // from it.
    binding::Protected text = binding::text_result(to_text());
    return binding::BindingError(text.get(), condition_class(), code_);
}

}  // namespace mivela
