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

// Whether the dims of the tensors a call would send fit the shapes the model declares, asked
// before anything is converted: list(misfit, batch, shared) as fit_input_shapes() finds them
// (declared_shapes.h). `shapes`: per input in model order, its dims (or the onnx_tensor whose
// dims they are), or NULL or a list for a map or a sequence. Throws BindingError (InputValidation) for shapes that are not so.
binding::Protected input_shapes(const RSession& session, SEXP shapes);

// What predict() asks of newdata of a kind it knew, whose onnx_tensors stand for their own dims:
// whether those dims fit with no misfit, no dimension named alike with two sizes, and `batch`
// (NULL or one number) as the fixed batch they were known by, as input_shapes() would find.
bool shapes_fit_as_known(const RSession& session, SEXP shapes, SEXP batch);

// Whether `shape` fits the input or initializer `name`; for a sequence, one of its tensors.
bool shape_fits(const RSession& session, const std::string& name, SEXP shape);

// All that predict()'s R-side checks of newdata read, as one text: the names of a plain list
// and, for it or each of its elements, the type, class, dims (or length). Two values with the
// same text pass or fail those checks alike, but for the dims of onnx_tensors, which the text
// leaves out (a key/value cache grows at every call) and R fits again. NULL for newdata whose
// checks read more (a data frame, a list inside the list, objects of other classes).
binding::Protected input_key(SEXP newdata);

}  // namespace mivela
