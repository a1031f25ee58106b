// The scoring behind R's predict(): inputs of every tensor type converted with R's indexing (or
// R's storage order), the model run for the outputs asked for, and every kind of output
// returned as R users expect it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "binding/r_access/protection.h"
#include "binding/r_access/r_headers.h"
#include "lib/execution/interruptible_run.h"

namespace mivela {

class RSession;

struct PredictRequest {
    // A list named by input, its elements read as they are stored; or, for a model with one
    // input, that input's value itself.
    SEXP inputs;
    SEXP dims;    // NULL, or a list beside `inputs`: each NULL (the value's dim, or its length) or the dims to send
    std::vector<std::string> outputs;  // empty for every output, in model order
    bool reverse_axes;
    std::optional<std::string> na_string;
    bool integer64;
    // NULL, or a list named by overridable initializer: values that replace them for this run.
    SEXP initializers = R_NilValue;
    RunControl control{};
    // Outputs returned as onnx_tensors of the session handle `origin`, unconverted.
    std::vector<std::string> tensors{};
    SEXP origin = R_NilValue;
};

// A named list with one R value per output asked for. Throws BindingError (from SessionErrors:
// InputValidation for what the inputs cannot hold, DataConversion for what R cannot hold, and
// Inference for a run the runtime refuses).
binding::Protected predict_outputs(const RSession& session, const PredictRequest& request);

}  // namespace mivela
