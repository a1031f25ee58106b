// onnx_tensor() and what R asks of one: made from an R value with predict()'s conversion, its
// values read back with R's indexing, and a run's outputs kept as tensors.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "binding/r_access/protection.h"
#include "binding/r_access/r_headers.h"
#include "lib/execution/execution.h"
#include "lib/inputs/typed_inputs.h"
#include "lib/outputs/output_arrays.h"

namespace mivela {

// `value` converted as predict() converts an input of `element` with R's indexing and the
// dimensions `dims` (R's order). list(tensor, warnings). Throws SessionError (InputValidation).
binding::Protected make_tensor(SEXP value, ElementType element, const std::vector<int64_t>& dims,
                               const std::optional<std::string>& na_string);

// list(element = , dims = ): what print() and dim() show.
binding::Protected tensor_facts(SEXP tensor);

// The tensor's values as predict() returns an output (r_array_from).
binding::Protected tensor_values(SEXP tensor, const OutputOptions& options);

// predict()'s named list of outputs, those named in `kept` as onnx_tensors of session `origin`
// (the rest converted by predicted_outputs()). Throws binding::ClassedRefusal for a kept output
// that is no tensor in memory the CPU reads.
binding::Protected outputs_keeping_tensors(std::vector<OutputValue> outputs, runtime::ort::OrtAllocator* allocator,
                                           const OutputOptions& options, const std::vector<std::string>& kept, SEXP origin);

}  // namespace mivela
