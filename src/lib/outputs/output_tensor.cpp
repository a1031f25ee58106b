/*
 * Builds a view of a runtime tensor by asking the value itself for its memory, element type and
 * dimensions. Memory is checked before anything else is queried, and the view borrows the value
 * and its elements, so the value must outlive it.
 */
#include "lib/outputs/output_tensor.h"

#include "lib/elements/shape.h"
#include "runtime/owners.h"
#include "runtime/status.h"

namespace mivela {

namespace ort = runtime::ort;
namespace member = runtime::ort::member;
using runtime::query;

bool readable_from_cpu(const ort::OrtMemoryInfo* memory) {
    int device_type = -1;
    runtime::api().call<member::MemoryInfoGetDeviceType>(memory, &device_type);
    if (device_type == ort::device::cpu) return true;
    // Memory of another device still counts as readable when its memory type is host accessible.
    return runtime::api().call<member::MemoryInfoGetDeviceMemType>(memory) == ort::device::host_accessible_memory;
}

const void* tensor_elements(ort::OrtValue* value) { return query<member::GetTensorMutableData, void*>(value); }

std::optional<TensorView> tensor_view(ort::OrtValue* value) {
    auto memory = runtime::require_object(query<member::GetTensorMemoryInfo, const ort::OrtMemoryInfo*>(value), "memory_info");
    if (!readable_from_cpu(memory)) return std::nullopt;
    auto shape = runtime::create<runtime::TensorTypeAndShape, member::GetTensorTypeAndShape>("tensor_info", value);
    TensorView view{value, element_type_from_number(query<member::GetTensorElementType, int>(shape.get())), {}, 0, nullptr};
    auto rank = query<member::GetDimensionsCount, std::size_t>(shape.get());
    view.dimensions.resize(rank);
    runtime::check(runtime::api().call<member::GetDimensions>(shape.get(), view.dimensions.data(), rank));
    // The product of the dimensions, 6 for {2, 3}; one that overflows is refused rather than
    // stored.
    std::optional<uint64_t> count = element_count(view.dimensions);
    if (!count) throw runtime::RuntimeStatus(ort::error_code::fail, shape_overflow_text);
    view.count = static_cast<std::size_t>(*count);
    // Strings and empty tensors keep a null `data`, so readers must look at `element` and `count`
    // first.
    if (view.element != ElementType::String && view.count > 0) view.data = tensor_elements(value);
    return view;
}

}  // namespace mivela
