// onnx_tensor: a tensor that stays in the runtime's memory while R holds it, made once from an
// R value or kept from a run's output, and read in place by every run it is given to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "binding/handles/handles.h"
#include "binding/r_access/protection.h"
#include "binding/r_access/r_headers.h"
#include "lib/elements/model_value_type.h"
#include "lib/inputs/input_tensors.h"

namespace mivela {

inline constexpr const char tensor_error_class[] = "mivela_tensor_error";

struct NativeTensor {
    // Shared with the runs that read it, so that R collecting the tensor mid-run frees nothing
    // a run still reads; it owns the bytes the value is made over.
    std::shared_ptr<const runtime::Value> value;
    ElementType element;
    std::vector<int64_t> dimensions;  // the tensor's, which are R's with R's indexing
};

// The tensor of a value made by numeric_tensor_input() or text_tensor_input(). Numbers read in
// place from an R vector's storage are copied, since R may change that vector later.
NativeTensor kept_tensor(InputValue converted, ElementType element, std::vector<int64_t> dimensions);
// A run's output, taken over as it is.
NativeTensor output_tensor(runtime::Value value, ElementType element, std::vector<int64_t> dimensions);

// Whether the values of tensors have grown enough since the last collection that R should
// collect the dead ones now: R's collector counts a tensor as the few bytes of its handle, and
// a loop that makes a large one at every step (a decoder's cache) would otherwise hold hundreds
// of dead ones, which also cost their memory's first touch, and its cache misses, at every
// step. Due at twice the bytes held after the last collection, and at least 64 MB.
bool tensor_collection_due();
// Called once R has collected its young objects: whether the tensors still held are over 128
// MB, dead ones among them that had lived through an earlier collection (R's collector moves
// them to an older generation), which a full collection frees.
bool tensor_collection_done();

// The R value that owns `tensor`: class onnx_tensor, freed by its finalizer; `origin` is the
// session handle whose run made it, or R's NULL. It refuses to be serialized.
binding::Protected tensor_handle(NativeTensor tensor, SEXP origin);

// Whether `value` is an onnx_tensor of this library: live, or arrived empty from another process.
bool is_tensor_handle(SEXP value);

// Releases the values of a live onnx_tensor now, rather than when R collects it: a loop that
// feeds a run's outputs back (a decoder's growing cache) reuses their memory at the next step.
// The tensor is closed from then on; closing one that is not live does nothing.
void close_tensor(SEXP value);

// The tensor behind an onnx_tensor, for what it says about itself. Throws
// binding::ClassedRefusal (tensor_error_class) for one unserialized here from another process,
// or closed.
const NativeTensor& described_tensor(SEXP value);

// The tensor behind an onnx_tensor, for its values. Throws binding::ClassedRefusal (tensor_error_class) for one
// unserialized here from another process, or whose session was closed since; BindingError for
// a value that is no onnx_tensor.
const NativeTensor& held_tensor(SEXP value);

// The input a run reads from `tensor` where it is. Throws SessionError (InputValidation) naming
// the input when the tensor's element type is not `declared`.
InputValue tensor_handle_input(const std::string& name, const NativeTensor& tensor, ElementType declared);

}  // namespace mivela

template <>
struct mivela::binding::HandleClass<mivela::NativeTensor> {
    static constexpr ClassId id = ClassId::Tensor;
};
