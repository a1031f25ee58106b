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
    return "";
}
}  // namespace

std::string SessionError::to_text() const { return prefix_of(kind_) + detail_; }

binding::BindingError SessionError::to_binding_error() const {
    binding::Protected text = binding::text_result(to_text());
    return binding::BindingError(binding::BindingErrorKind::Evaluation, text.get());
}

}  // namespace mivela
