#include "lib/inputs/native_tensor.h"

#include <cstring>

#include "binding/handles/unsaved_marker.h"
#include "binding/r_access/unwind.h"
#include "binding/r_values/binding_error.h"
#include "binding/r_values/convert.h"
#include "lib/errors/session_error.h"

namespace mivela {

namespace {

constexpr const char tensor_tag[] = "mivela::OnnxTensor";

std::shared_ptr<const runtime::Value> shared_value(InputValue input) {
    auto held = std::make_shared<InputValue>(std::move(input));
    return std::shared_ptr<const runtime::Value>(held, &*held->value);
}

bool tagged_as_tensor(SEXP value) {
    SEXP tag = R_ExternalPtrTag(value);
    return TYPEOF(tag) == STRSXP && Rf_xlength(tag) == 1 && std::strcmp(R_CHAR(STRING_ELT(tag, 0)), tensor_tag) == 0;
}

}  // namespace

NativeTensor kept_tensor(InputValue converted, ElementType element, std::vector<int64_t> dimensions) {
    if (element == ElementType::String) return NativeTensor{shared_value(std::move(converted)), element, std::move(dimensions)};
    TensorBuffer copy = TensorBuffer::allocate(converted.buffer.size());
    if (copy.size() != 0) std::memcpy(copy.data(), converted.buffer.data(), copy.size());
    InputValue owned = tensor_input("tensor", TensorData{element, dimensions, std::move(copy)});
    return NativeTensor{shared_value(std::move(owned)), element, std::move(dimensions)};
}

NativeTensor output_tensor(runtime::Value value, ElementType element, std::vector<int64_t> dimensions) {
    return NativeTensor{std::make_shared<const runtime::Value>(std::move(value)), element, std::move(dimensions)};
}

binding::Protected tensor_handle(NativeTensor tensor, SEXP origin) {
    binding::Protected kept(binding::r_call([&] {
        SEXP marker = binding::unsaved_marker();
        SEXP pair = Rf_allocVector(VECSXP, 2);
        SET_VECTOR_ELT(pair, 0, origin);
        SET_VECTOR_ELT(pair, 1, marker);
        return pair;
    }));
    binding::HandleExtras extras;
    extras.protected_value = kept.get();
    return binding::make_handle(std::move(tensor), extras);
}

bool is_tensor_handle(SEXP value) {
    binding::HandleState state = binding::handle_state(value, binding::ClassId::Tensor);
    return state == binding::HandleState::Live || (state == binding::HandleState::Empty && tagged_as_tensor(value));
}

const NativeTensor& described_tensor(SEXP value) {
    if (binding::handle_state(value, binding::ClassId::Tensor) == binding::HandleState::Empty && tagged_as_tensor(value)) {
        throw binding::ClassedRefusal(tensor_error_class,
                                      "This onnx_tensor was made in another process: its values stay where it was made. "
                                      "Send as.array(x) instead, and make the tensor again with onnx_tensor()");
    }
    return binding::shared_ref<NativeTensor>(value);
}

const NativeTensor& held_tensor(SEXP value) {
    const NativeTensor& tensor = described_tensor(value);
    SEXP kept = R_ExternalPtrProtected(value);
    SEXP origin = TYPEOF(kept) == VECSXP && Rf_xlength(kept) == 2 ? VECTOR_ELT(kept, 0) : R_NilValue;
    if (origin != R_NilValue && binding::handle_state(origin, binding::ClassId::RSession) != binding::HandleState::Live) {
        throw binding::ClassedRefusal(tensor_error_class,
                                      "This onnx_tensor came from a session that is closed: a session's tensors "
                                      "cannot be used once it is closed");
    }
    return tensor;
}

InputValue tensor_handle_input(const std::string& name, const NativeTensor& tensor, ElementType declared) {
    if (tensor.element != declared) {
        throw SessionError(SessionErrorKind::InputValidation,
                           "Input '" + name + "' takes " + element_type_name(declared) +
                               " tensors; the onnx_tensor given holds " + element_type_name(tensor.element));
    }
    return InputValue{TensorBuffer(), {}, std::nullopt, tensor.value};
}

}  // namespace mivela
