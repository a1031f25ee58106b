// TensorInfo: the R-visible description of one tensor. Plain data, immutable once made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binding/handles.h"

namespace mivela {

struct TensorInfo {
    std::string name;
    std::vector<int32_t> shape;  // any values, R's integer NA included
    std::string data_type;
};

}  // namespace mivela

template <>
struct mivela::binding::HandleClass<mivela::TensorInfo> {
    static constexpr ClassId id = ClassId::TensorInfo;
};
