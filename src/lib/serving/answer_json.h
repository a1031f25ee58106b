// The outputs of a run as the JSON the httpuv engine answers (R/serve-json.R): one member per
// output, a vector as an array, an array as nested arrays of rows, a classifier's probabilities
// (a dropped ZipMap's tensor) as records named by label.
#pragma once

#include <string>
#include <vector>

#include "lib/execution/execution.h"
#include "lib/serving/served_model.h"

namespace mivela {

// `outputs` in the order of `model.outputs`. Throws Refusal (500) for a value it cannot write.
std::string answer_json(const std::vector<OutputValue>& outputs, const ServedModel& model);

}  // namespace mivela
