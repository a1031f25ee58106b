#include "lib/session/tensor_info.h"

namespace mivela {

namespace {
// R integers are 32 bits; larger values wrap rather than fail, as the recorded shapes are
// placeholders anyway.
int32_t low_32_bits(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }
}  // namespace

TensorInfo from_entry(const std::string& name, const ModelValueType& type, const std::vector<int64_t>* recorded_shape) {
    TensorInfo info{name, {}, type_text(type), type};
    if (recorded_shape != nullptr) {
        for (int64_t dimension : *recorded_shape) info.shape.push_back(low_32_bits(dimension));
    }
    return info;
}

}  // namespace mivela
