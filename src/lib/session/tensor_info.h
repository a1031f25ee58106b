// TensorInfo: the R-visible description of one tensor. Plain data, immutable once made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/handles/handles.h"
#include "lib/elements/model_value_type.h"

namespace mivela {

struct TensorInfo {
    std::string name;
    std::vector<int32_t> shape;  // any values, R's integer NA included
    std::string data_type;
    // What the runtime reported, for descriptions taken from a session; R code reads it as data.
    std::optional<ModelValueType> model_type = std::nullopt;
};

// The description of one session input or output. `recorded_shape` is the shape the session
// stored for it, or null when it stored none; the model's own dimensions only show in the
// data type text.
TensorInfo from_entry(const std::string& name, const ModelValueType& type, const std::vector<int64_t>* recorded_shape);

}  // namespace mivela

template <>
struct mivela::binding::HandleClass<mivela::TensorInfo> {
    static constexpr ClassId id = ClassId::TensorInfo;
};
