// What the model file says about itself: producer, graph, domain, description, version and the
// free-form custom map (where exporters keep such things as label names).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/loading/runtime_session.h"

namespace mivela {

struct ModelMetadata {
    std::string producer_name;
    std::string graph_name;
    std::string graph_description;
    std::string domain;
    std::string description;
    std::optional<int64_t> version;  // absent when the model states none
    std::vector<std::pair<std::string, std::string>> custom;  // by key, in byte order
};

// Throws SessionError (ModelLoad) when the runtime cannot read it.
ModelMetadata read_model_metadata(const RuntimeSession& session);

}  // namespace mivela
