// What a model's inputs and outputs are, as R data, so that R code never reads type texts.
#pragma once

#include "binding/r_access/protection.h"
#include "lib/elements/model_value_type.h"

namespace mivela {

class RSession;

// list(kind = "Tensor", element_type, dims (doubles, NA where the size is open), symbols ("" where
// a dimension has none)); list(kind = "Sequence" or "Optional", element = <the type inside>);
// list(kind = "Map", key, value).
binding::Protected type_description(const ModelValueType& type);

// list(inputs = , outputs = , initializers = ), each a list with list(name, type) per tensor in model
// order; initializers are those a run may override.
binding::Protected tensor_table(const RSession& session);

}  // namespace mivela
