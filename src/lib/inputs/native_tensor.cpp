/*
 * Keeps tensors alive in the runtime's memory behind R handles and lends them to runs. A value
 * enters through kept_tensor() or output_tensor(), which wrap it in a shared pointer that also
 * counts its bytes; tensor_handle() then gives it to R. On the way back, held_tensor() checks the
 * handle and its session before tensor_handle_input() shares the value with a run. The byte count
 * feeds the two collection functions: ask tensor_collection_due(), collect, then call
 * tensor_collection_done() to set the new baseline.
 */
#include "lib/inputs/native_tensor.h"

#include <atomic>
#include <cstring>
#include <optional>

#include "binding/handles/unsaved_marker.h"
#include "binding/r_access/unwind.h"
#include "binding/r_values/binding_error.h"
#include "binding/r_values/convert.h"
#include "lib/elements/shape.h"
#include "lib/errors/session_error.h"
#include "lib/inputs/tensor_data.h"

namespace mivela {

namespace {

constexpr const char tensor_tag[] = "mivela::OnnxTensor";
// The tag of a tensor whose values close() released: still an onnx_tensor, refused as closed.
constexpr const char closed_tensor_tag[] = "mivela::OnnxTensor (closed)";

// The bytes the values of tensors hold, from when a tensor is made until its last owner (R's
// handle, or a run still reading it) lets it go. Runs end on the library's thread too.
std::atomic<std::size_t> bytes_held{0};
std::size_t held_after_collection = 0;
// Below this, R's own collections come often enough.
constexpr std::size_t collection_floor = std::size_t{64} << 20;

// Adds its bytes to the total when made and takes the same number off when destroyed; with copying
// deleted, no bytes are taken off twice.
class Counted {
public:
    Counted(std::shared_ptr<const runtime::Value> value, std::size_t bytes) : value(std::move(value)), bytes_(bytes) {
        bytes_held += bytes_;
    }
    ~Counted() { bytes_held -= bytes_; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    const std::shared_ptr<const runtime::Value> value;

private:
    const std::size_t bytes_;
};

// The returned pointer leads to the runtime value but shares ownership of the Counted, so the last
// copy to go releases the value and lowers the total together.
std::shared_ptr<const runtime::Value> counted(std::shared_ptr<const runtime::Value> value, std::size_t bytes) {
    auto held = std::make_shared<Counted>(std::move(value), bytes);
    return std::shared_ptr<const runtime::Value>(held, held->value.get());
}

// Texts are counted as the pointers the runtime keeps for them, as a run's inputs are.
std::size_t tensor_bytes(ElementType element, const std::vector<int64_t>& dimensions) {
    // Two by three Float32 elements count as 6 * 4 = 24 bytes; a shape without a valid count adds
    // nothing.
    std::optional<uint64_t> count = element_count(dimensions);
    std::size_t size = element == ElementType::String ? 8 : element_size(element);
    return count ? static_cast<std::size_t>(*count) * size : 0;
}

// Needs `input.value` to be set. Ownership is nested: the counted pointer keeps the InputValue,
// which keeps the buffer the runtime value reads.
std::shared_ptr<const runtime::Value> shared_value(InputValue input, std::size_t bytes) {
    auto held = std::make_shared<InputValue>(std::move(input));
    return counted(std::shared_ptr<const runtime::Value>(held, &*held->value), bytes);
}

// Reads `value` as an external pointer, so callers look at handle_state() first. The tag's type
// and length are tested before its text is read.
bool tagged(SEXP value, const char* text) {
    SEXP tag = R_ExternalPtrTag(value);
    return TYPEOF(tag) == STRSXP && Rf_xlength(tag) == 1 && std::strcmp(R_CHAR(STRING_ELT(tag, 0)), text) == 0;
}

bool tagged_as_tensor(SEXP value) { return tagged(value, tensor_tag) || tagged(value, closed_tensor_tag); }

bool empty_tensor(SEXP value) {
    return binding::handle_state(value, binding::ClassId::Tensor) == binding::HandleState::Empty && tagged_as_tensor(value);
}

}  // namespace

NativeTensor kept_tensor(InputValue converted, ElementType element, std::vector<int64_t> dimensions) {
    std::size_t bytes = tensor_bytes(element, dimensions);
    if (element == ElementType::String) return NativeTensor{shared_value(std::move(converted), bytes), element, std::move(dimensions)};
    // The copy is made whether the bytes were borrowed or our own; `converted` and its hold on an
    // R vector end with this function.
    TensorBuffer copy = TensorBuffer::allocate(converted.buffer.size());
    if (copy.size() != 0) std::memcpy(copy.data(), converted.buffer.data(), copy.size());
    InputValue owned = tensor_input("tensor", TensorData{element, dimensions, std::move(copy)});
    return NativeTensor{shared_value(std::move(owned), bytes), element, std::move(dimensions)};
}

NativeTensor output_tensor(runtime::Value value, ElementType element, std::vector<int64_t> dimensions) {
    std::size_t bytes = tensor_bytes(element, dimensions);
    return NativeTensor{counted(std::make_shared<const runtime::Value>(std::move(value)), bytes), element, std::move(dimensions)};
}

bool tensor_collection_due() {
    std::size_t held = bytes_held;
    // With 20 MB left by the last collection the floor decides, and the next is due above 64 MB;
    // with 50 MB left, it is due above 100 MB.
    return held > collection_floor && held > 2 * held_after_collection;
}

bool tensor_collection_done() {
    held_after_collection = bytes_held;
    return held_after_collection > 2 * collection_floor;
}

binding::Protected tensor_handle(NativeTensor tensor, SEXP origin) {
    binding::Protected kept(binding::r_call([&] {
        // Fetched before the pair is allocated, as the pair is unprotected until `kept` takes it
        // and an allocation in between could collect it.
        SEXP marker = binding::unsaved_marker();
        SEXP pair = Rf_allocVector(VECSXP, 2);
        // held_tensor() reads the origin back from slot 0; being here also keeps the session
        // handle reachable for as long as the tensor's.
        SET_VECTOR_ELT(pair, 0, origin);
        SET_VECTOR_ELT(pair, 1, marker);
        return pair;
    }));
    binding::HandleExtras extras;
    extras.protected_value = kept.get();
    return binding::make_handle(std::move(tensor), extras);
}

bool is_tensor_handle(SEXP value) {
    return binding::handle_state(value, binding::ClassId::Tensor) == binding::HandleState::Live || empty_tensor(value);
}

void close_tensor(SEXP value) {
    if (binding::handle_state(value, binding::ClassId::Tensor) != binding::HandleState::Live) return;
    // Made before the release, since making it can fail: an error here leaves the tensor live
    // rather than empty under the tag of one from another process.
    binding::Protected tag(binding::r_call([] { return Rf_mkString(closed_tensor_tag); }));
    binding::release_handle(value, binding::ClassId::Tensor);
    R_SetExternalPtrTag(value, tag.get());
}

const NativeTensor& described_tensor(SEXP value) {
    // The closed tag is tested first because empty_tensor() alone, as used below, accepts both
    // tags.
    if (empty_tensor(value) && tagged(value, closed_tensor_tag)) {
        throw binding::ClassedRefusal(tensor_error_class, "This onnx_tensor was closed: close() released its values");
    }
    if (empty_tensor(value)) {
        throw binding::ClassedRefusal(tensor_error_class,
                                      "This onnx_tensor was made in another process: its values stay where it was made. "
                                      "Send as.array(x) instead, and make the tensor again with onnx_tensor()");
    }
    return binding::shared_ref<NativeTensor>(value);
}

const NativeTensor& held_tensor(SEXP value) {
    const NativeTensor& tensor = described_tensor(value);
    SEXP kept = R_ExternalPtrProtected(value);
    // A tensor made from an R value has NULL as its origin and skips the session check.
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
