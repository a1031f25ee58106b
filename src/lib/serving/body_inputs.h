// A POST /predict body as the model's inputs, read as the httpuv engine reads it (R/serve.R):
// records, columns, or one record as an object; fields named by input, or the k fields of the
// rows of one input [batch, k]. Every refusal is the httpuv engine's, word for word.
#pragma once

#ifdef MIVELA_NATIVE_SERVER

#include <simdjson.h>

#include <string>

#include "lib/inputs/inputs.h"
#include "lib/serving/served_model.h"
#include "runtime/ort_api.h"

namespace mivela {

// `body` holds `size` bytes followed by simdjson's padding. Throws Refusal.
InputValues body_inputs(simdjson::dom::parser& parser, const char* body, std::size_t size, const ServedModel& model,
                        runtime::ort::OrtAllocator* allocator);

}  // namespace mivela

#endif
