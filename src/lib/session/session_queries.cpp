// The descriptions of a session's inputs and outputs, built on first request and kept.
#include "binding/r_values/convert.h"
#include "lib/session/session.h"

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

namespace {

std::vector<TensorInfo> describe(const std::vector<SessionEntry>& entries, const std::vector<Shape>& shapes) {
    std::vector<TensorInfo> descriptions;
    descriptions.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Shape* recorded = i < shapes.size() ? &shapes[i] : nullptr;
        descriptions.push_back(from_entry(entries[i].name, entries[i].type, recorded));
    }
    return descriptions;
}

// Every handle owns its own copy, so nothing R does with it reaches the cache.
binding::Protected description_handles(const std::vector<TensorInfo>& descriptions) {
    std::vector<binding::Protected> handles;
    handles.reserve(descriptions.size());
    for (const TensorInfo& description : descriptions) handles.push_back(binding::make_handle(TensorInfo(description)));
    return binding::list_result(handles);
}

// The cache is filled only once the list has been made, so a failed call leaves it absent.
binding::Protected cached_descriptions(std::optional<std::vector<TensorInfo>>& cache,
                                       const std::vector<SessionEntry>& entries, const std::vector<Shape>& shapes) {
    if (cache) return description_handles(*cache);
    std::vector<TensorInfo> descriptions = describe(entries, shapes);
    binding::Protected list = description_handles(descriptions);
    cache = std::move(descriptions);
    return list;
}

}  // namespace

binding::Protected RSession::get_input_info() {
    return cached_descriptions(input_info_cache, session->input_entries, input_shapes);
}

binding::Protected RSession::get_output_info() {
    return cached_descriptions(output_info_cache, session->output_entries, output_shapes);
}

}  // namespace mivela
